"""Who owns a record after member assignment, and the records without a class that entries hand out:
a record held by value is copied deeply, a member its record owns takes over only a value that owns
what it points to, a member its record only refers to keeps its value alive (and a record taken over
hands what its own such members keep to its taker), and what comes back without a class is released
when collected, silently and without growth."""
import ctypes
import gc
import re

import numpy as np
import pytest

import dataset_ctypes
import pyvek
from conftest import run_python
from dataset_ctypes import DataSet, FeatSpaceParam


def address(proxy):
    return int(proxy.this if hasattr(proxy, "this") else proxy)


def record_of(proxy, struct):
    return struct.from_address(address(proxy))


def fsp_arrays(fsp):
    """The addresses and values of what a feature-space parameter record owns (None for null)."""
    nf, nc = fsp.nfeats, fsp.ncomps
    w = ctypes.c_void_p.from_buffer(fsp, FeatSpaceParam.w.offset).value
    addresses = [ctypes.cast(p, ctypes.c_void_p).value for p in (fsp.mean, fsp.stdev, fsp.R, fsp.W)] + [w]
    values = (fsp.mean[:nf] if fsp.mean else None, fsp.stdev[:nf] if fsp.stdev else None,
              ctypes.string_at(w, nc) if w else None,
              dataset_ctypes.matrix_array(fsp.R).tolist() if fsp.R else None,
              dataset_ctypes.matrix_array(fsp.W).tolist() if fsp.W else None)
    return addresses, values


@pytest.fixture(scope="module")
def processed_file(libvek, tmp_path_factory):
    """A data set file whose feature-space parameters hold every part: mean and deviation, the
    marks of supervised PCA, its rotation and a whitening matrix."""
    lib = dataset_ctypes.bind(libvek)
    rng = np.random.default_rng(1)
    Z = dataset_ctypes.dataset_from_array(lib, rng.normal(size=(8, 3)), [1, 2] * 4)
    Z.contents.nclasses = 2
    lib.vekSetStatus(Z, pyvek.VEK_TRAIN)
    made = [Z]
    made.append(lib.vekNormalizeDataSetByZScore(made[-1], 0.0))
    made.append(lib.vekTransFeatSpaceBySupPCA(made[-1], 2))
    made.append(lib.vekWhiteningTransform(made[-1]))
    path = tmp_path_factory.mktemp("fsp") / "z.zip"
    lib.vekWriteDataSet(made[-1], str(path).encode())
    for z in made:
        lib.vekDestroyDataSet(ctypes.byref(z))
    return str(path)


def test_feature_space_parameters_are_copied_deeply(processed_file):
    Z1, Z2 = pyvek.ReadDataSet(processed_file), pyvek.ReadDataSet(processed_file)
    own1 = record_of(Z1, DataSet).fsp
    where1, values = fsp_arrays(own1)
    assert all(where1) and own1.nfeats == 3 and own1.ncomps == 3
    # Each read is a copy of its own: arrays and matrices included.
    a, b = Z1.fsp, Z1.fsp
    for copy in (a, b):
        where, got = fsp_arrays(record_of(copy, FeatSpaceParam))
        assert got == values and not set(where) & set(where1)
    assert not set(fsp_arrays(record_of(a, FeatSpaceParam))[0]) & set(fsp_arrays(record_of(b, FeatSpaceParam))[0])
    # Setting copies in: the two data sets share nothing, and a change to one stays there.
    Z2.fsp = Z1.fsp
    where2, got = fsp_arrays(record_of(Z2, DataSet).fsp)
    assert got == values and not set(where2) & set(where1)
    own1.mean[0] += 1.0
    assert fsp_arrays(record_of(Z2, DataSet).fsp)[1] == values
    # A copy read before the assignment is independent of it.
    Z2.fsp = pyvek.CreateDataSet(2, 3).fsp
    assert fsp_arrays(record_of(a, FeatSpaceParam))[1] == values
    assert not any(fsp_arrays(record_of(Z2, DataSet).fsp)[0])


def test_the_reported_fsp_case_ends_cleanly_in_both_orders(processed_file):
    # Before, this ended in a double free (SIGABRT), and every read printed a notice.
    for first, second in (("Z1", "Z2"), ("Z2", "Z1")):
        proc = run_python(f"""
            import gc, pyvek
            Z1, Z2 = pyvek.ReadDataSet({processed_file!r}), pyvek.ReadDataSet({processed_file!r})
            old = Z2.fsp
            Z2.fsp = Z1.fsp
            del {first}; gc.collect()
            {second}.fsp
            del {second}, old; gc.collect()
            print("end")
        """)
        assert (proc.returncode, proc.stdout, proc.stderr) == (0, "end\n", ""), proc.stderr


def test_owned_pointer_members_take_over_only_what_owns_itself():
    Z1, Z2 = pyvek.CreateDataSet(3, 2), pyvek.CreateDataSet(3, 2)
    data2 = address(Z2.data)
    S1, S2 = pyvek.CreateSetFromList([1, 2]), pyvek.CreateSetFromList([3, 4])
    next2 = address(S2.next)
    for record, member, value, kept in [(Z2, "data", Z1.data, data2), (Z2, "sample", Z1.sample, None),
                                        (S2, "next", S1.next, next2), (Z2, "alpha", Z1.alpha, None)]:
        before = address(getattr(record, member))
        with pytest.raises(ValueError) as info:
            setattr(record, member, value)
        assert str(info.value).startswith(f"in method '{type(record).__name__}_{member}_set', member '{member}' "
                                          "takes its value over, and the value does not own what it points to")
        assert address(getattr(record, member)) == before and (kept is None or before == kept)
    # A value that owns its record is taken over; the same record again changes nothing.
    M = pyvek.CreateDataSet(3, 2).data
    with pytest.raises(ValueError):
        Z2.data = M  # a view of a temporary's member
    M = pyvek.Matrix()
    M.FromNumPy(np.zeros((3, 2), np.float32))
    Z2.data = M
    assert not M.this.own() and address(Z2.data) == address(M)
    Z2.data = Z2.data
    Z2.data = M
    assert address(Z2.data) == address(M)
    # A record already taken over by one owner is refused by another.
    with pytest.raises(ValueError, match="member 'data' takes its value over"):
        Z1.data = M
    tail = pyvek.CreateSetFromList([7])
    S2.next = tail
    assert not tail.this.own() and S2.next.elem == 7
    del Z1, S1, tail
    gc.collect()
    assert Z2.data.nrows == 3 and S2.next.elem == 7


# Records that point into an owned member's value, each with the member assigned a new value of its
# shape, and library calls that read through the record: they read the new value, as the member does.
# (the record made from values, the member, what the calls give.)
OWNED_AND_READ = {
    "multiband image's bands": (
        lambda values: pyvek.CreateMImageFromNumPy(values.reshape(4, 5, 3)), "data",
        lambda M: [pyvek.MImageToImage(M, 255, b).AsNumPy().tolist() for b in range(3)] + [M.AsNumPy().ravel().tolist()]),
    "data set's samples": (
        lambda values: pyvek.CreateDataSetFromNumPy(values, None), "data",
        lambda Z: [pyvek.CopyDataSet(Z, True).GetData().tolist(), Z.GetData().tolist()]),
}


@pytest.mark.parametrize("case", OWNED_AND_READ)
def test_library_calls_read_the_value_an_owned_member_was_assigned(case):
    make, member, read = OWNED_AND_READ[case]
    before = np.arange(60, dtype=np.float32).reshape(20, 3) % 7
    values = (np.arange(60, dtype=np.float32).reshape(20, 3) * 3 + 1) % 11
    record = make(before)
    old = getattr(record, member)
    value = pyvek.Matrix()
    value.FromNumPy(values)
    setattr(record, member, value)
    del value
    gc.collect()
    assert read(record) == read(make(values)) != read(make(before))
    # What the member held is left to what still points into it.
    assert old.AsNumPy().tolist() == before.tolist()
    assert type(pyvek.Image().this)._runtime_problems() == []


def test_a_featureless_copy_reads_the_matrix_its_source_held_before():
    before = np.arange(12, dtype=np.float32).reshape(6, 2)
    Z = pyvek.CreateDataSetFromNumPy(before, None)
    C = pyvek.CopyDataSet(Z, False)
    value = pyvek.Matrix()
    value.FromNumPy(before + 100)
    Z.data = value
    del value
    gc.collect()
    junk = [pyvek.CreateDataSetFromNumPy(np.full((6, 2), -1, np.float32), None) for _ in range(20)]
    assert C.GetData().tolist() == pyvek.CopyDataSet(C, True).GetData().tolist() == before.tolist()
    assert pyvek.CopyDataSet(Z, True).GetData().tolist() == (before + 100).tolist()
    assert all(j.GetData().min() == -1 for j in junk)
    assert type(pyvek.Image().this)._runtime_problems() == []


def test_shared_members_keep_their_value_alive():
    img = pyvek.CreateImageFromNumPy(np.arange(12, dtype=np.int32).reshape(3, 4), False)
    F = pyvek.CreateImageForest(img, pyvek.Circular(1.5))
    F.img = pyvek.CreateImageFromNumPy(np.ones((3, 4), np.int32), False)
    F.A = pyvek.Circular(1.0)
    gc.collect()
    assert F.img.xsize == 4 and F.A.n == 5
    # A view of another record's member is shared too: its owner lives on through it.
    G = pyvek.CreateImageForest(img, pyvek.Circular(1.5))
    F.img = G.img
    del G
    gc.collect()
    assert F.img.AsNumPy().tolist() == np.arange(12).reshape(3, 4).tolist()
    # The data set of a graph, as a view obtained through another graph.
    Z = pyvek.CreateDataSetFromNumPy(np.arange(8, dtype=np.float32).reshape(4, 2), np.array([1, 2, 1, 2], np.int32))
    Z.SetStatus(np.full(4, pyvek.VEK_TRAIN, np.int32))
    T = pyvek.CreateMST(Z)
    other = pyvek.CreateDataSetFromNumPy(np.zeros((4, 2), np.float32), np.array([1, 2, 1, 2], np.int32))
    other.SetStatus(np.full(4, pyvek.VEK_TRAIN, np.int32))
    G = pyvek.CreateCplGraph(other)
    G.Z = T.Z
    del T, Z
    gc.collect()
    assert G.Z.nsamples == 4 and G.Z.GetData().tolist() == np.arange(8).reshape(4, 2).tolist()


@pytest.mark.parametrize("member, says", [
    (pyvek.DataSet.data, "owned by the record; setting it takes the value over: the value must own what it points to"),
    (pyvek.Set.next, "is refused with ValueError) and lives through the record from then on, and what the member "
                     "held before is not released"),
    (pyvek.ImageForest.img, "referred to by the record, which does not own it; setting it shares the value"),
    (pyvek.IGraph.A, "owned by the record while type == VEK_IMPLICIT; then setting it takes the value over"),
    (pyvek.DataSet.fsp, "Reading it gives a copy of its own (arrays included), released when collected; setting it "
                        "copies the value in (arrays included) and releases what the member held."),
    (pyvek.ITSELFParameters.prior_params, "Reading it gives a copy of its own, released when collected"),
    # What an assignment leaves to the process adds up in a loop; the method that releases it instead.
    (pyvek.DataSet.data, "left to the process, so that a view of it stays valid: a loop of assignments grows "
                         "memory by every value it replaces."),
    (pyvek.ImageForest.label, "a loop of assignments grows memory by every value it replaces, where a loop of "
                              "ImageForest.SetLabel does not (it releases what it replaces once no view of it is left)"),
    (pyvek.Robot.mrk_radius, "where a loop of Robot.setMarkerRadius does not"),
])
def test_member_docs_state_who_owns_what(member, says):
    assert says in member.__doc__


def test_a_graph_owns_its_relation_only_when_implicit():
    mimg = pyvek.CreateMImageFromNumPy(np.ones((4, 5, 2), np.float32))
    mask = pyvek.CreateImageFromNumPy(np.ones((4, 5), np.int32), False)
    implicit = pyvek.ImplicitIGraph(mimg, None, pyvek.Circular(1.0))
    spatial = pyvek.SpatialIGraph(mimg, mask, pyvek.Circular(1.5), 1.0)
    other = pyvek.SpatialIGraph(mimg, mask, pyvek.Circular(1.0), 1.0)
    with pytest.raises(ValueError, match="member 'A' takes its value over"):
        implicit.A = other.A
    spatial.A = other.A  # shared: the explicit graph never releases its relation
    del other
    gc.collect()
    assert spatial.A.n == 5
    A = pyvek.Circular(1.5)
    implicit.A = A
    assert not A.this.own() and implicit.A.n == 9


def test_a_filter_takes_over_the_tree_it_is_given():
    img = pyvek.CreateImageFromNumPy(np.array([[0, 1, 2], [2, 0, 1]], np.int32), False)
    tree = pyvek.CreateMaxTree(img)
    assert tree.own()
    pyvek.AreaOpen(img, 1, tree)
    assert not tree.own()
    # Released by the first filter: the object is stale, and a second use (which would read and
    # release the tree again) is refused.
    with pytest.raises(ValueError) as info:
        pyvek.AreaClose(img, 1, tree)
    assert str(info.value) == "stale reference in method 'AreaClose', argument 3: its 'vekCompTree *' was released " \
                              "or replaced by an earlier call"
    assert pyvek.AreaOpen(img, 1, None).AsNumPy().tolist() == [[0, 1, 1], [0, 0, 1]]


# Every entry that hands out an owned record of a type without a class, with a call of it (names
# from the child's setup below).
RELEASED = {
    "AlignBrainByMSP": "pyvek.AlignBrainByMSP(volume, None)",
    "BrainMRIPreProcessing": "pyvek.BrainMRIPreProcessing(volume, 12, None, None, None, None, True, True, False, "
                             "True, None)",
    "CreateMaxTree": "pyvek.CreateMaxTree(img)",
    "CreateMinTree": "pyvek.CreateMinTree(img)",
    "MaskToList": "pyvek.MaskToList(img)",
    "ObjectsToList": "pyvek.ObjectsToList(img)",
    "CreateFColorMatrix": "pyvek.CreateFColorMatrix(4)",
    "CalcGrayImageHistForLabels": "pyvek.CalcGrayImageHistForLabels(img, img, 4, 3, True, None)",
    "GaborFilter": "pyvek.GaborFilter(pyvek.Circular(1.0), 0.0, 0.5, 1, 1)",
    "LMCompAnalysis": "pyvek.LMCompAnalysis(X.val, y.val, None, 12, 2, 2, 2, 1e-3, 2, False)",
    "KernelLMCA": "pyvek.KernelLMCA(G.val, y.val, 12, 2, 2, 0.5, 1e-3, 2, False)",
}
SETUP = """
    import gc, numpy as np, pyvek
    img = pyvek.CreateImageFromNumPy(np.array([[0, 1, 2], [2, 0, 1]], np.int32), False)
    volume = pyvek.CreateImageFromNumPy(np.zeros((4, 8, 8), np.int32), True)
    rng = np.random.default_rng(2)
    y = pyvek.CreateIntArrayFromNumPy((np.arange(12) % 2).astype(np.int32))
    points = rng.normal(size=(12, 2)) + np.arange(12)[:, None] % 2
    X = pyvek.CreateDblArrayFromNumPy(points.ravel())
    G = pyvek.CreateDblArrayFromNumPy(np.exp(-((points[:, None] - points[None]) ** 2).sum(-1)).ravel())
    Z = pyvek.CreateDataSetFromNumPy(points.astype(np.float32), np.ones(12, np.int32))
    P = pyvek.InitializeITSELFParametersByDefaultScribbles()
"""


def test_records_without_a_class_are_released_silently(manifest):
    assert {e["name"] for e in manifest["entries"] if e.get("released")} == set(RELEASED)
    calls = "\n".join(f"    r = {call}\n    got.append(r[-1] if isinstance(r, list) else r)"
                      for call in RELEASED.values())
    proc = run_python(SETUP + f"""
    got = [Z.fsp, P.prior_params]
{calls}
    assert all(type(r).__name__ == "RecordPointer" and r.own() for r in got), got
    assert [repr(r).split("'")[1] for r in got[2:4]] == ["vekPlane *", "vekPlane *"]
    # What the calls printed (the plane search reports its stages) goes before the mark.
    import ctypes, sys
    libc = ctypes.CDLL(None)
    libc.fflush(None)
    print("collecting", flush=True)
    sys.stderr.write("collecting\\n")
    del got, r
    gc.collect()
    libc.fflush(None)
""")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.endswith("collecting\n") and proc.stderr.endswith("collecting\n"), proc.stdout + proc.stderr


# The live bytes of the heap: the sanitizer's count when it is loaded (it sees every block, the
# interpreter's objects too under PYTHONMALLOC=malloc, and none it holds in quarantine), the
# allocator's otherwise.
LIVE_BYTES = """
    import ctypes
    libc = ctypes.CDLL(None)
    if hasattr(libc, "__sanitizer_get_current_allocated_bytes"):
        live = libc.__sanitizer_get_current_allocated_bytes
        live.restype = ctypes.c_size_t
    else:
        class Info(ctypes.Structure):
            _fields_ = [(n, ctypes.c_size_t) for n in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                                        "fsmblks", "uordblks", "fordblks", "keepcost")]
        libc.mallinfo2.restype = Info
        live = lambda: libc.mallinfo2().uordblks + libc.mallinfo2().hblkhd
"""


def test_released_records_do_not_accumulate(processed_file):
    # The live bytes of the heap after warm-up calls, then after a few hundred more: a record left
    # behind per call (a plane is 24 bytes, a copy of the parameters 56 and its arrays, a histogram
    # of an array of them 1 kB) would show.
    proc = run_python(SETUP + f"    PATH = {processed_file!r}" + LIVE_BYTES + """
    Z1, Z2 = pyvek.ReadDataSet(PATH), pyvek.ReadDataSet(PATH)

    def fsp_case():
        Z2.fsp = Z1.fsp
        P.prior_params = P.prior_params

    def plane_case():
        pyvek.AlignBrainByMSP(volume, None)

    def hists_case():
        pyvek.CalcGrayImageHistForLabels(img, img, 256, 3, True, None)   # one histogram per label

    for case, times in ((fsp_case, 400), (plane_case, 100), (hists_case, 400)):
        for _ in range(20):
            case()
        gc.collect()
        start = live()
        for _ in range(times):
            case()
        gc.collect()
        print(case.__name__, (live() - start) / times)
""")
    assert proc.returncode == 0, proc.stderr
    growth = dict(line.split() for line in proc.stdout.splitlines() if "_case " in line)
    assert all(float(growth[case]) < 1 for case in ("fsp_case", "plane_case", "hists_case")), growth


def c_key(klass):
    return f"_p_{klass['record']}"


def test_a_count_cannot_outgrow_the_array_it_gives_the_length_of(manifest, tmp_path, monkeypatch):
    """Every number member that gives the element count of an array member of its record (length=)
    refuses a larger count while the record holds the array, and takes the count it has."""
    import member_sweep
    import record_sweep

    monkeypatch.chdir(tmp_path)  # the builders of robots and file sets write files
    ns, made = member_sweep.namespace(manifest), record_sweep.creators(manifest)
    lengths = {(e["class"], e["member"]): e["length"] for e in manifest["entries"]
               if e["kind"] == "getter" and e.get("length")}
    tried = set()
    for c in manifest["classes"]:
        arrays = [(m["name"], lengths[c["name"], m["name"]]) for m in c["members"]
                  if m["kind"] == "pointer" and (c["name"], m["name"]) in lengths]
        if not arrays or not member_sweep.buildable(manifest, c_key(c)):
            continue
        record = member_sweep.record_of(ns, manifest, made, c_key(c))
        # The record's own counts (those of member records are swept with the other ties).
        names = lambda length: [f.partition("+")[0] for f in length.split("*") if not f.isdigit() and "." not in f]  # noqa: E731
        for count in dict.fromkeys(f for _, length in arrays for f in names(length)):
            # The first array the count sizes that the record holds names itself.
            held = [(a, length) for a, length in arrays if count in names(length) and getattr(record, a) is not None]
            if not held:
                continue  # no array: a count may be set first
            array, length = held[0]
            size = lambda n: record_sweep.count_of(record, length, {count: n})  # noqa: E731
            before = getattr(record, count)
            try:
                with pytest.raises(ValueError) as refused:
                    setattr(record, count, before + 1)
            finally:
                setattr(record, count, before)  # the same count, or a smaller one, goes through
            assert str(refused.value) == (f"in method '{c['name']}_{count}_set', member '{array}' holds {length} = "
                                          f"{size(before)} elements, and {length} = {size(before + 1)} would reach past "
                                          f"them")
            assert getattr(record, count) == before
            tried.add((c["name"], array, count))
    # Among them the counts of images, relations, arrays, matrices, data sets and graphs.
    assert tried >= {("Image", "val", "n"), ("Image", "tby", "ysize"), ("AdjRel", "dx", "n"), ("IntArray", "val", "n"),
                     ("Matrix", "tbrow", "nrows"), ("DataSet", "sample", "nsamples"), ("DataSet", "alpha", "nfeats"),
                     ("MImage", "val", "n"), ("CSV", "data", "nrows"), ("CplGraph", "node", "nnodes")}, tried


def test_an_array_member_takes_only_a_value_that_holds_its_count():
    Z = pyvek.CreateDataSetFromNumPy(np.arange(8, dtype=np.float32).reshape(4, 2), np.array([1, 1, 2, 2], np.int32))
    # A single sample where four are read: refused, the value keeps its record and the set its samples.
    one = pyvek.Sample()
    with pytest.raises(ValueError, match=r"^in method 'DataSet_sample_set', member 'sample' must hold nsamples = 4 "
                                         r"elements, and the value holds 1$"):
        Z.sample = one
    assert one.this.own() and Z.sample.this != one.this and Z.GetTrueLabels().tolist() == [1, 1, 2, 2]
    # A block an entry returned tells how long the library made it (a filter's weight per
    # displacement); one whose length nothing tells cannot vouch for the count.
    h = pyvek.CreateHist(9)
    with pytest.raises(ValueError, match=r"^in method 'Hist_val_set', member 'val' must hold nbins = 9 elements, and "
                                         r"the value holds 5$"):
        h.val = pyvek.GaborFilter(pyvek.Circular(1.0), 0.0, 0.5, 1, 1)
    loose = pyvek.Sample()
    loose.feat = pyvek.CreateFloatArrayFromNumPy(np.ones(9, np.float32)).val
    with pytest.raises(ValueError, match=r"^in method 'Hist_val_set', member 'val' must hold nbins = 9 elements, and "
                                         r"the value's element count is unknown$"):
        h.val = loose.feat
    h5 = pyvek.CreateHist(5)
    h5.val = pyvek.GaborFilter(pyvek.Circular(1.0), 0.0, 0.5, 1, 1)
    assert h5.AsNumPy()[0] == 1.0  # the weight of the displacement (0, 0)
    # A set of one sample takes the sample, once it has its features.
    Z1 = pyvek.CreateDataSetFromNumPy(np.ones((1, 2), np.float32), None)
    with pytest.raises(ValueError, match=r"^in method 'DataSet_sample_set', member 'sample\[i\]\.feat' must hold nfeats "
                                         r"elements, and element 0 holds none$"):
        Z1.sample = one
    features = pyvek.CreateFloatArrayFromNumPy(np.ones(2, np.float32))
    one.feat = features.val
    Z1.sample = one
    assert not one.this.own() and Z1.sample.this == one.this and Z1.GetLabels().tolist() == [0]
    # The sample is the set's now: its vector holds nfeats features.
    with pytest.raises(ValueError, match=r"^in method 'Sample_feat_set', member 'feat' must hold nfeats = 2 elements, "
                                         r"and the value holds 1$"):
        one.feat = pyvek.CreateFloatArrayFromNumPy(np.ones(1, np.float32)).val


# ---- A shared member keeps the value it holds, and that one only ----------------------------------

SHARED_SETUP = """
    import gc, weakref, numpy as np, _pyvek, pyvek
    def dataset(n=200, d=40, fill=1.0):
        Z = pyvek.CreateDataSetFromNumPy(np.full((n, d), fill, np.float32), (np.arange(n) % 2 + 1).astype(np.int32))
        Z.SetStatus(np.full(n, pyvek.VEK_TRAIN, np.int32))
        return Z
    def igraph():
        mimg = pyvek.CreateMImageFromNumPy(np.ones((6, 8, 2), np.float32))
        return pyvek.SpatialIGraph(mimg, pyvek.CreateImageFromNumPy(np.ones((6, 8), np.int32), False),
                                   pyvek.Circular(1.5), 1.0)
    def floats(n, fill=0.0):
        return pyvek.CreateFloatArrayFromNumPy(np.full(n, fill, np.float32)).val
    def rp(x):
        return x if type(x).__name__ == "RecordPointer" else x.this
    problems = type(pyvek.Image().this)._runtime_problems
"""

# Shared members, each with a record that holds it, a new value of some kilobytes (64 kB, a relation
# of about 7 kB; `fill` tells values apart), the assignment of `value` and a read of a value `x` of it.
# The matrix is one that does not own its values (a new one), whose member is shared.
SHARED = {
    "forest's image": ("pyvek.CreateImageForest(pyvek.CreateImage(128, 128, 1), pyvek.Circular(1.0))",
                       "pyvek.CreateImageFromNumPy(np.full((128, 128), fill, np.int32), False)", "holder.img = value",
                       "int(x.AsNumPy().sum())"),
    "forest's image by SetImage": (
        "pyvek.CreateImageForest(pyvek.CreateImage(128, 128, 1), pyvek.Circular(1.0))",
        "pyvek.CreateImageFromNumPy(np.full((128, 128), fill, np.int32), False)", "holder.SetImage(value)",
        "int(x.AsNumPy().sum())"),
    "complete graph's data set": ("pyvek.CreateCplGraph(dataset())", "dataset(fill=fill)", "holder.Z = value",
                                  "float(x.GetData().sum())"),
    "image graph's relation": ("igraph()", "pyvek.Circular(12.0 + fill)", "holder.A = value", "x.n"),
    "matrix's values": ("pyvek.Matrix()", "floats(16384, fill)", "holder.val = value",
                        "sum((ctypes.c_float * 16384).from_address(int(x)))"),
}


@pytest.mark.parametrize("case", SHARED)
def test_a_shared_member_assigned_again_and_again_keeps_one_value(case):
    # Thousands of assignments of new values: the member keeps the value it holds alive and lets the
    # one before it go. Counted two ways: the values still alive (weak references), and the live bytes
    # of the heap per assignment (each value left behind would add its kilobytes, a growing list of
    # kept values its own bytes).
    holder, value, assign, _ = SHARED[case]
    proc = run_python(SHARED_SETUP + LIVE_BYTES + f"""
    holder = {holder}
    alive = {{}}                            # the weak references of the values still alive
    def made(fill=0):
        value = {value}
        ref = weakref.ref(rp(value), lambda ref: alive.pop(id(ref)))
        alive[id(ref)] = ref
        return value
    for _ in range(20):
        value = made()
        {assign}
    del value
    gc.collect()
    start, n = live(), 2000
    for _ in range(n):
        value = made()
        {assign}
    del value
    gc.collect()
    print(len(alive), (live() - start) / n, problems())
""", timeout=600)
    assert proc.returncode == 0, proc.stderr[-3000:]
    count, per_assignment, problems = proc.stdout.split(maxsplit=2)
    assert count == "1" and float(per_assignment) < 256 and problems.strip() == "[]", proc.stdout


@pytest.mark.parametrize("case", SHARED)
def test_a_view_read_through_the_record_keeps_the_value_the_member_held(case):
    holder, value, assign, read = SHARED[case]
    member = re.search(r"holder\.(\w+)", assign).group(1)
    member = "img" if member == "SetImage" else member
    proc = run_python(SHARED_SETUP + f"""
    import ctypes
    def read(x):
        return {read}
    holder = {holder}
    fill = 3
    value = {value}
    {assign}
    want, gone = read(value), weakref.ref(rp(value))
    view = holder.{member}                 # the value, read through the record
    fill = 5
    value = {value}
    {assign}
    gc.collect()
    fill = 7
    junk = [{value} for _ in range(20)]
    assert gone() is not None and read(view) == want and read(holder.{member}) == read(value) != want
    del view
    gc.collect()
    assert gone() is None and problems() == []
    print("ok")
""")
    assert proc.returncode == 0 and proc.stdout == "ok\n", proc.stderr[-3000:]


# A record taken over (by a member setter) after one of its shared members was given a value: the
# taker keeps that value from then on, as the taken record's object did, so it stays as long as the
# record that points to it. (the taker, the taken record `x`, its shared member, the taker's member
# that takes it over, what comes first.)
TAKEN_WITH_VALUES = {
    "a sample's features, taken by a data set": ("dataset(n=1, d=2)", "pyvek.Sample()", "feat", "sample",
                                                 "taker.data = None"),
    "a matrix's values, taken by a kernel bank": ("pyvek.RandomMMKernel(pyvek.Circular(1.0), 1, 2)", "pyvek.Matrix()",
                                                  "val", "W", "pass"),
}


@pytest.mark.parametrize("case", TAKEN_WITH_VALUES)
def test_a_record_taken_over_keeps_what_its_shared_members_hold(case):
    taker, taken, member, holding, first = TAKEN_WITH_VALUES[case]
    proc = run_python(SHARED_SETUP + f"""
    import ctypes
    taker = {taker}
    x = {taken}
    value = floats(2, 7.0)
    x.{member} = value
    gone = weakref.ref(rp(value))
    {first}
    taker.{holding} = x
    del x, value
    gc.collect()
    junk = [floats(2, -1.0) for _ in range(200)]
    # Read through the taker: its record points to the value.
    held = taker.{holding}.{member}
    assert gone() is not None and list((ctypes.c_float * 2).from_address(int(held))) == [7.0, 7.0]
    assert problems() == []
    del taker, held
    gc.collect()
    assert gone() is None
    print("ok")
""")
    assert proc.returncode == 0 and proc.stdout == "ok\n", proc.stderr[-3000:]


# A sample's features assigned through the objects a program reached the sample by: a view of the
# data set Z that a graph or a tree holds (and does not own), a sample read through it. The value is
# kept by what keeps the sample's record, Z, whichever objects the assignment went through; once the
# value's own object and the holder go, Z still reads it. (the holder over Z, the assignment of
# `value` through it.)
THROUGH_A_VIEW = {
    "complete graph's data set": ("pyvek.CreateCplGraph(Z)", "G.Z.sample.feat = value"),
    "tree's data set": ("pyvek.CreateMST(Z)", "G.Z.sample.feat = value"),
    "sample read through a complete graph": ("pyvek.CreateCplGraph(Z)", "s = G.Z.sample; s.feat = value; del s"),
    "sample read through a tree": ("pyvek.CreateMST(Z)", "z = G.Z; s = z.sample; del z; s.feat = value; del s"),
}


@pytest.mark.parametrize("case", THROUGH_A_VIEW)
def test_a_shared_member_assigned_through_a_view_stays_with_its_record(case):
    holder, assign = THROUGH_A_VIEW[case]
    proc = run_python(SHARED_SETUP + f"""
    import ctypes
    poisoned = ctypes.CDLL(None).__asan_region_is_poisoned
    poisoned.argtypes, poisoned.restype = [ctypes.c_void_p, ctypes.c_size_t], ctypes.c_void_p
    def feat(sample, n):
        assert "(stale)" not in repr(sample.feat) and not poisoned(int(sample.feat), 4 * n), "freed features"
        return list((ctypes.c_float * n).from_address(int(sample.feat)))
    # The value: a row of another data set's matrix, or a vector of its own.
    for make in ("dataset(n=4, d=3, fill=7.0).sample.feat", "floats(3, 7.0)"):
        Z = dataset(n=4, d=3, fill=2.0)
        G = {holder}
        value = eval(make)
        {assign}
        gone = weakref.ref(rp(value))
        del value, G
        gc.collect()
        junk = [dataset(n=4, d=3, fill=-1.0) for _ in range(50)]
        assert feat(Z.sample, 3) == [7.0] * 3
        assert pyvek.CopyDataSet(Z, True).GetData().tolist() == [[7.0] * 3] + [[2.0] * 3] * 3
        assert gone() is not None and problems() == []
        del Z
        gc.collect()
        assert gone() is None
    print("ok")
""")
    assert proc.returncode == 0 and proc.stdout == "ok\n", proc.stderr[-3000:]


# A shared member assigned again and again while the program keeps a view of one of the values: a view
# of the value's own record (`fa = a.sample.feat`), or one read through the member's holder, which
# keeps the value it read once the member lets it go. (the records, the view kept, the assignment of
# step i, the reads of the kept view and of the holder's member after the loop, as
# (expression, expected) pairs, and the names of the records that may be deleted.)
KEPT_VIEW_LOOPS = {
    "sample's features, a view of one value": (
        "Z, a, b = dataset(4, 3, 0.0), dataset(4, 3, 1.0), dataset(4, 3, 2.0)", "kept = a.sample.feat",
        "Z.sample.feat = a.sample.feat if i % 2 else b.sample.feat",
        [("floats_at(kept, 3)", [1.0] * 3), ("floats_at(Z.sample.feat, 3)", [1.0] * 3)], ("Z", "a", "b")),
    "sample's features, a view read through the holder": (
        "Z, a, b = dataset(4, 3, 0.0), dataset(4, 3, 1.0), dataset(4, 3, 2.0); Z.sample.feat = b.sample.feat",
        "kept = Z.sample.feat", "Z.sample.feat = a.sample.feat if i % 2 else b.sample.feat",
        [("floats_at(kept, 3)", [2.0] * 3), ("floats_at(Z.sample.feat, 3)", [1.0] * 3)], ("Z", "a", "b")),
    "forest's image, a view of one value": (
        "F, A, B = forest(0), forest(1), forest(2)", "kept = A.label",
        "F.img = A.label if i % 2 else B.label",
        [("kept.AsNumPy().tolist()", [[1] * 8] * 6), ("F.img.AsNumPy().tolist()", [[1] * 8] * 6)],
        ("F", "A", "B")),
    "forest's image, a view read through the holder": (
        "F, A, B = forest(0), forest(1), forest(2); F.img = B.label", "kept = F.img",
        "F.img = A.label if i % 2 else B.label",
        [("kept.AsNumPy().tolist()", [[2] * 8] * 6), ("F.img.AsNumPy().tolist()", [[1] * 8] * 6)],
        ("F", "A", "B")),
}


@pytest.mark.parametrize("order", [0, 1, 2], ids=["holder first", "kept view's source first", "other first"])
@pytest.mark.parametrize("case", KEPT_VIEW_LOOPS)
def test_a_loop_of_assignments_with_a_kept_view_keeps_what_it_keeps_flat(case, order):
    # Each assignment used to give every live view of the former value's record one more kept entry,
    # and the entries became heirs in turn: memory and time grew with the number of assignments. The
    # runtime's own counts (its listed objects and the references they keep) and the live bytes of the
    # heap are the same after 2,000 assignments as after 200; the kept view reads its values, before and
    # after the records are deleted, in every order.
    records, keep, assign, reads, names = KEPT_VIEW_LOOPS[case]
    deletes = [names[(order + k) % 3] for k in range(3)]
    proc = run_python(SHARED_SETUP + LIVE_BYTES + f"""
    poisoned = ctypes.CDLL(None).__asan_region_is_poisoned
    poisoned.argtypes, poisoned.restype = [ctypes.c_void_p, ctypes.c_size_t], ctypes.c_void_p
    counts = type(pyvek.Image().this)._runtime_counts
    def floats_at(view, n):
        assert "(stale)" not in repr(view) and not poisoned(int(view), 4 * n), "freed values"
        return list((ctypes.c_float * n).from_address(int(view)))
    def forest(fill):
        F = pyvek.CreateImageForest(pyvek.CreateImage(8, 6, 1), pyvek.Circular(1.0))
        F.label.FromNumPy(np.full((6, 8), fill, np.int32))
        return F
    def dataset(n, d, fill):
        return pyvek.CreateDataSetFromNumPy(np.full((n, d), fill, np.float32), np.ones(n, np.int32))
    {records}
    {keep}
    seen, done = [], 0
    for steps in (200, 2000):   # the member ends at the same value
        for i in range(done, steps):
            {assign}
        done = steps
        gc.collect()
        seen.append((counts(), live()))
        assert problems() == [], problems()
    (counted, before), (recounted, after) = seen
    assert counted == recounted, seen
    assert (after - before) / 1800 < 64, seen
    reads = {[r for r, _ in reads]!r}
    wants = {[w for _, w in reads]!r}
    for read, want in zip(reads, wants):
        assert eval(read) == want, (read, eval(read))
    holder = {names[0]!r}
    for name in {deletes!r}:
        exec("del " + name)
        gc.collect()
        junk = [dataset(4, 3, -1.0) for _ in range(20)] + [forest(-1) for _ in range(5)]
        assert eval(reads[0]) == wants[0], name
        if holder in globals():
            assert eval(reads[1]) == wants[1], name
        assert problems() == [], problems()
    del kept
    gc.collect()
    assert problems() == []
    print("ok")
""", timeout=600)
    assert proc.returncode == 0 and proc.stdout == "ok\n", proc.stdout[-2000:] + proc.stderr[-3000:]


# A shared member given back a view of its own value, read through the record that holds it: the view
# lives through that record, and reaches the value only through what the former view kept. (the
# assignment, run `times` times after the member was given a value of its own.)
OWN_VALUE_AGAIN = {
    "through the data set": "Z.sample.feat = Z.sample.feat",
    "through a graph over the data set": "G = pyvek.CreateCplGraph(Z); G.Z.sample.feat = Z.sample.feat; del G",
    "through a tree's sample": "T = pyvek.CreateMST(Z); s = T.Z.sample; s.feat = Z.sample.feat; del s, T",
}


@pytest.mark.parametrize("times", [1, 2, 5])
@pytest.mark.parametrize("case", OWN_VALUE_AGAIN)
def test_a_member_given_its_own_value_again_keeps_reaching_it(case, times):
    proc = run_python(SHARED_SETUP + f"""
    import ctypes
    poisoned = ctypes.CDLL(None).__asan_region_is_poisoned
    poisoned.argtypes, poisoned.restype = [ctypes.c_void_p, ctypes.c_size_t], ctypes.c_void_p
    Z = dataset(n=3, d=2, fill=1.0)
    value = floats(2, 5.0)
    Z.sample.feat = value
    gone = weakref.ref(rp(value))
    del value
    for _ in range({times}):
        {OWN_VALUE_AGAIN[case]}
        gc.collect()
        junk = [floats(2, -1.0) for _ in range(50)]
        feat = Z.sample.feat
        assert not poisoned(int(feat), 8), "freed features"
        assert list((ctypes.c_float * 2).from_address(int(feat))) == [5.0, 5.0] and problems() == [], problems()
        del feat
    assert gone() is not None
    del Z
    gc.collect()
    assert gone() is None and problems() == []
    print("ok")
""")
    assert proc.returncode == 0 and proc.stdout == "ok\n", proc.stdout[-2000:] + proc.stderr[-3000:]
