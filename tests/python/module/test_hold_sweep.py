"""A record a call has taken stays alive until the call returns: every entry that takes two or more
records, for each pair of record arguments the sweep can build, and every member setter whose value
is looked up as a record, is called with a later argument whose `this` first deletes the earlier one
(`delete_<Class>`) or rebinds its `this`. No case may end its interpreter with a signal or a
sanitizer report; a deleted argument refuses further use afterwards (support/hold_sweep.py runs the
cases). The entries the sweep cannot build arguments for, and those whose bodies take records from a
list or from trailing arguments, have a case of their own below."""
import pytest

import hold_sweep
import record_sweep
from test_held_records import run
from test_record_sweep import verdict


@pytest.fixture(scope="module")
def swept(manifest, tmp_path_factory):
    cases, cannot = hold_sweep.plan(manifest)
    return cases, cannot, record_sweep.sweep(hold_sweep.__file__, cases, tmp_path_factory, "hold")


def problem(result):
    """None when the case ended as it should, else what went wrong."""
    wrong = verdict(result)
    if wrong:
        return wrong
    if hold_sweep.RAN not in result["stderr"]:
        return "the later argument's this was never looked up"
    got = record_sweep.returned(result)
    if got is None:
        return None  # the library's error ended the call, after the lookup
    if got.get("skipped"):
        return f"skipped: {got['skipped']}"
    if got["refused"]:
        return f"letting go of the earlier argument was refused: {got['refused']}"
    if got["after"] not in (None, "stale"):
        return f"the deleted argument was {got['after']} afterwards"
    return None


def test_every_entry_and_setter_is_swept_or_has_a_case_of_its_own(manifest, swept):
    cases, cannot, results = swept
    assert len(results) == len(cases)
    takes_two = {e["name"] for e in manifest["entries"] if e["kind"] in ("function", "method")
                 for params in record_sweep.forms(e)
                 if sum(p["kind"] in hold_sweep.RECORDS for p in params) >= 2}
    swept_entries = {c[1] for c in cases if c[0] == "entry"}
    assert takes_two == swept_entries | set(cannot)
    # Each entry the sweep cannot build has a case below, and nothing else is listed there.
    assert set(cannot) == set(CANNOT_BUILD), cannot
    setters = {e["name"] for e in manifest["entries"] if e["kind"] == "setter" and
               e["params"][1]["kind"] in hold_sweep.LOOKED_UP}
    assert {c[1] for c in cases if c[0] == "setter"} == setters
    # Both ways of letting go, and the pairs of the faults as they were reported.
    planned = {(c[1], c[3], c[4], c[5]) for c in cases}
    assert planned >= {("LinearFilter", 0, 1, "delete"), ("LinearFilter", 0, 1, "rebind"),
                       ("CreateImageForest", 0, 1, "delete"), ("Set_next_set", 0, 1, "delete")}


def test_no_case_ends_the_interpreter_or_reads_what_was_let_go_of(swept):
    cases, _, results = swept
    bad = {case: problem(r) for case, r in results.items() if problem(r)}
    assert not bad, f"{len(bad)} of {len(cases)} cases failed:\n\n" + "\n\n".join(
        f"{case}: {why}\n{results[case]['stderr'][-1500:]}{results[case]['outcome'][-800:]}" for case, why in bad.items())


def test_a_call_goes_on_with_the_records_it_took(manifest, swept):
    _, _, results = swept
    # An argument let go of while the call converts a later one is used as it was taken: only an
    # overloaded entry, which converts the arguments again for each form it tries, may then refuse it.
    overloaded = {e["name"] for e in manifest["entries"] if e.get("overloaded")}
    refused = {case[1] for case, r in results.items()
               if "raised ValueError: stale reference" in (record_sweep.returned(r) or {}).get("outcome", "")}
    assert refused <= overloaded, refused - overloaded


# ---- The entries the sweep cannot build arguments for ------------------------------------------------

# After the prelude of test_held_records' scripts (gc, np, _pyvek, pyvek, image, stale).
PRELUDE = """
import ctypes
from hold_sweep import Later

def values(pointer, n):
    return list((ctypes.c_double * n).from_address(int(pointer)))

def matrix():
    M = pyvek.Matrix()
    M.FromNumPy(np.ones((3, 8), np.float32))
    return M
"""


# Entries whose record arguments the sweep cannot make (a type no entry makes, a view of another
# record's member): each case gives a later argument whose `this` lets go of an earlier record, and
# says what the call does then.
CANNOT_BUILD = {
    # No entry makes a fast adjacency relation: the only value is None, which a lookup that lets go of
    # the image first cannot give. The image stays held through the failed conversion (its delete
    # waits: the object still owns it), and goes with its object.
    **{f"{kind}ToMatrix": f"""
x = {make}
try:
    pyvek.{kind}ToMatrix(x, Later(None, lambda: _pyvek.delete_{kind}(x)){extra})
    raise AssertionError("converted")
except TypeError as exc:
    assert "argument 2 of type 'vekFastAdjRel const *'" in str(exc), exc
stale(lambda: int(x.this)); assert x.this.own()         # held through the lookup: released with its object
del x
gc.collect()
""" for kind, make, extra in (("Image", "image(np.arange(48).reshape(6, 8))", ", chr(0)"),
                              ("FImage", "pyvek.ImageToFImage(image(np.arange(48).reshape(6, 8)))", ", chr(0)"),
                              ("MImage", "pyvek.CreateMImageFromNumPy(np.ones((6, 8, 3), np.float32))", ""))},
    # No entry makes an array of regions of interest either.
    **{name: f"""
x = {make}
try:
    pyvek.{name}(x, Later(None, lambda: _pyvek.delete_{kind}(x)), 1)
    raise AssertionError("converted")
except TypeError as exc:
    assert "argument 2 of type 'vekRoiArray const *'" in str(exc), exc
stale(lambda: int(x.this)); assert x.this.own()
""" for name, kind, make in (
        ("MMaxPoolingRoi", "MImage", "pyvek.CreateMImageFromNumPy(np.ones((6, 8, 3), np.float32))"),
        ("MMaxPoolingRoiArray", "MImageArray", "pyvek.MatrixToMImageArray(matrix(), 2, 2, 2, 1, 3, 'r')"))},
    # The vectors are views of typed arrays' values: deleting the array that owns a vector given
    # earlier waits for the call, which reads the vector as it was.
    "LMCompAnalysis": """
X = np.array([[0.0, 0.1], [0.2, 0.1], [5.0, 5.1], [5.2, 4.9]])
D = pyvek.CreateDblArrayFromNumPy(X.ravel())
Y = pyvek.CreateIntArrayFromNumPy(np.array([0, 0, 1, 1], np.int32))
want = values(pyvek.LMCompAnalysis(pyvek.CreateDblArrayFromNumPy(X.ravel()).val, Y.val, None, 4, 2, 1, 1, 0.1, 5, False), 2)
got = pyvek.LMCompAnalysis(D.val, Later(Y.val, lambda: _pyvek.delete_DblArray(D)), None, 4, 2, 1, 1, 0.1, 5, False)
gc.collect()
junk = [pyvek.CreateDblArrayFromNumPy(np.full(8, -12345.0)) for _ in range(100)]
stale(lambda: int(D.this))
assert values(got, 2) == want
""",
    "KernelLMCA": """
gram = pyvek.CreateDblArrayFromNumPy(np.eye(4).ravel())
Y = pyvek.CreateIntArrayFromNumPy(np.array([0, 0, 1, 1], np.int32))
want = values(pyvek.KernelLMCA(pyvek.CreateDblArrayFromNumPy(np.eye(4).ravel()).val, Y.val, 4, 1, 1, 1.0, 0.1, 3, False), 4)
got = pyvek.KernelLMCA(gram.val, Later(Y.val, lambda: _pyvek.delete_DblArray(gram)), 4, 1, 1, 1.0, 0.1, 3, False)
gc.collect()
junk = [pyvek.CreateDblArrayFromNumPy(np.full(16, -12345.0)) for _ in range(100)]
stale(lambda: int(gram.this))
assert values(got, 4) == want
""",
    # Untyped reference data: no Python value has its type but None, which is the call's own.
    "SetRefData": """
Z = pyvek.CreateDataSetFromNumPy(np.ones((4, 2), np.float32), None)
Z.SetRefData([["a"], ["b"], ["c"], ["d"]])
try:
    pyvek.SetRefData(Z, Later(None, lambda: _pyvek.delete_DataSet(Z)), pyvek.VEK_REF_DATA_NULL)
    raise AssertionError("converted")
except TypeError as exc:
    assert "argument 2 of type 'void const *'" in str(exc), exc
stale(lambda: int(Z.this)); assert Z.this.own()
""",
}

# Bodies that take records from a list or from trailing arguments, which the manifest shows as
# objects: a later item's `this` lets go of an earlier item, or of a record argument.
TAKEN_BY_BODIES = {
    "StackGrayImages": """
a, b = image(np.full((4, 5), 1)), image(np.full((4, 5), 2))
out = pyvek.StackGrayImages(2, a, Later(b, lambda: _pyvek.delete_Image(a)))
gc.collect()
junk = [image(np.full((4, 5), -12345)) for _ in range(100)]
stale(lambda: int(a.this))
assert out.AsNumPy().reshape(-1, 2).tolist() == [[1, 2]] * 20
""",
    "WriteSupervoxelDataSets": """
import os, tempfile
Z1 = pyvek.CreateDataSetFromNumPy(np.ones((3, 2), np.float32), np.array([1, 1, 2], np.int32))
Z2 = pyvek.CreateDataSetFromNumPy(np.zeros((2, 2), np.float32), np.array([1, 2], np.int32))
out = tempfile.mkdtemp()
pyvek.WriteSupervoxelDataSets([None, Z1, Later(Z2, lambda: _pyvek.delete_DataSet(Z1))], 2, out)
gc.collect()
junk = [pyvek.CreateDataSetFromNumPy(np.full((3, 2), -12345, np.float32), None) for _ in range(50)]
stale(lambda: int(Z1.this))
assert len(os.listdir(out)) == 2, os.listdir(out)
""",
    # The file set, a record argument converted before the list, is held while the list's items are.
    "BuildRefDataSupervoxelDataSets": """
import os, tempfile
folder = tempfile.mkdtemp()
pyvek.WriteImageByExt(image(np.ones((4, 4))), os.path.join(folder, "000001_0001.png"))
train = pyvek.LoadFileSetFromDirBySuffix(folder, ".png", 1)
Z1 = pyvek.CreateDataSetFromNumPy(np.ones((2, 2), np.float32), None)
pyvek.BuildRefDataSupervoxelDataSets([None, Later(Z1, lambda: _pyvek.delete_FileSet(train))], 1, "test.png",
                                     "svoxels.png", train)
stale(lambda: int(train.this))
assert len(Z1.GetRefData()) == 2
""",
}


@pytest.mark.parametrize("entry", sorted(CANNOT_BUILD) + sorted(TAKEN_BY_BODIES))
def test_a_record_the_sweep_cannot_build_is_held_too(manifest, entry):
    names = {e["name"] for e in manifest["entries"]}
    assert entry in names
    run(PRELUDE + (CANNOT_BUILD.get(entry) or TAKEN_BY_BODIES[entry]), timeout=120)
