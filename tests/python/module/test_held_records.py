"""Ownership, sizes and links cannot change behind the module's back.

Only the object that owns a record releases it or hands its ownership over: `delete_<Class>`,
`acquire()` and `own(True)` on a view, a borrowed result or a record another record took over raise
ValueError, and `delete_` of a record another record still refers to (an argument kept by a result,
the value of a shared member) leaves its release to the last holder. A member that decides who
releases another refuses a value that would change it. A count, a member record whose count sizes
an array, and an array are tied: a value that would leave the array shorter than what the record
says is refused before anything changes. Item assignment converts its value before it looks at the
record. A linked set never loops, and neither does a chain of `this` attributes.

Each script runs in an interpreter of its own: without these rules every one of them read or wrote
freed memory, read past an array, or never returned."""
import subprocess
import textwrap

import pytest

from conftest import run_python
from record_sweep import SANITIZER

PRELUDE = """
import gc, re, threading
import numpy as np
import _pyvek, pyvek

def image(values, is3D=False):
    return pyvek.CreateImageFromNumPy(np.ascontiguousarray(values, dtype=np.int32), is3D)

def grid(h=6, w=8):
    return image(np.arange(h * w).reshape(h, w) % 7)

def mimage(h=6, w=8, m=3):
    return pyvek.CreateMImageFromNumPy(np.linspace(0, 1, h * w * m, dtype=np.float32).reshape(h, w, m))

def raises(kind, pattern, call):
    try:
        call()
    except kind as exc:
        assert re.search(pattern, str(exc)), str(exc)
        return str(exc)
    raise AssertionError(f"no {kind.__name__}")

def stale(call):
    return raises(ValueError, r"^stale reference", call)
"""


def run(body, timeout=60):
    """Runs the script to its end: no signal, no sanitizer report, no hang (the timeout only
    catches one)."""
    try:
        proc = run_python(PRELUDE + textwrap.dedent(body) + "\nprint('ok')\n", timeout=timeout)
    except subprocess.TimeoutExpired:
        raise AssertionError("the script did not end") from None
    assert not SANITIZER.search(proc.stderr), proc.stderr[-3000:]
    assert proc.returncode == 0 and proc.stdout.endswith("ok\n"), proc.stderr[-3000:]
    return proc.stdout


# ---- Release and ownership ---------------------------------------------------------------------------

NOT_OWNER = r"does not own its record"

# Objects that do not own their record, each made by a script that leaves it in `x` and the record
# it belongs to in `holder`, with a use of the holder that reads the record.
NON_OWNERS = {
    "view of a member": ("holder = pyvek.CreateImageForest(grid(), pyvek.Circular(1.0)); x = holder.label",
                         "pyvek.WaterGrayForest(holder, grid())"),
    "borrowed result": ("holder = pyvek.CreateImageForest(grid(), pyvek.Circular(1.0)); x = holder.GetLabel()",
                        "pyvek.WaterGrayForest(holder, grid())"),
    "value a member took over": ("holder = pyvek.CreateSetFromList([1, 2]); x = pyvek.CreateSetFromList([7]); "
                                 "holder.next = x", "holder.AsNumPy()"),
    "value a setter took over": ("holder = pyvek.CreateImageForest(grid(), pyvek.Circular(1.0)); x = grid(); "
                                 "holder.SetLabel(x)", "pyvek.WaterGrayForest(holder, grid())"),
    "feature matrix of a data set": ("holder = pyvek.CreateDataSetFromNumPy(np.ones((4, 2), np.float32), None); "
                                     "x = holder.data", "holder.GetData()"),
}


@pytest.mark.parametrize("how", ["delete", "acquire", "own(True)"])
@pytest.mark.parametrize("kind", sorted(NON_OWNERS))
def test_an_object_that_does_not_own_its_record_neither_releases_nor_takes_it(kind, how):
    make, use = NON_OWNERS[kind]
    call = {"delete": "lambda: getattr(_pyvek, 'delete_' + type(x).__name__)(x)", "acquire": "lambda: x.acquire()",
            "own(True)": "lambda: x.this.own(True)"}[how]
    run(f"""
{make}
text = raises(ValueError, "{NOT_OWNER}", {call})
assert not x.this.own()
del x
gc.collect()
{use}
del holder
gc.collect()
""")


def test_the_messages_name_the_entry_and_why():
    out = run("""
F = pyvek.CreateImageForest(grid(), pyvek.Circular(1.0))
for call in (lambda: _pyvek.delete_Image(F.label), lambda: F.GetLabel().this.acquire(),
             lambda: F.label.this.own(True)):
    try:
        call()
    except ValueError as exc:
        print(exc)
""")
    assert out.splitlines()[:3] == [
        "in method 'delete_Image', argument 1: the object does not own its record (a view of another record's member, "
        "a borrowed result, or a record another one took over): only its owner releases it",
        "acquire: the object does not own its record (a view of another record's member, a borrowed result, or a "
        "record another one took over): it cannot become a second owner",
        "own: the object does not own its record (a view of another record's member, a borrowed result, or a "
        "record another one took over): it cannot become a second owner"]


# Records that another record refers to without owning them: `delete_` leaves them to it. Each script
# makes `x` (the kept record, owned by its proxy) and `holder`, and uses the holder after the delete.
KEPT = {
    "image of a forest": ("x = grid(); holder = pyvek.CreateImageForest(x, pyvek.Circular(1.0))",
                          "pyvek.WaterGrayForest(holder, grid()); assert holder.img.n == 48"),
    "relation of a forest": ("x = pyvek.Circular(1.0); holder = pyvek.CreateImageForest(grid(), x)",
                             "pyvek.WaterGrayForest(holder, grid()); assert holder.A.n == 5"),
    "data set of a complete graph": (
        "x = pyvek.CreateDataSetFromNumPy(np.arange(8, dtype=np.float32).reshape(4, 2), np.array([1, 1, 2, 2], np.int32)); "
        "x.SetStatus(np.full(4, pyvek.VEK_TRAIN, np.int32)); holder = pyvek.CreateCplGraph(x)",
        "pyvek.SupTrain(holder); assert holder.Z.nfeats == 2"),
    "relation of a spatial image graph": (
        "x = pyvek.Circular(1.5); holder = pyvek.SpatialIGraph(mimage(), image(np.ones((6, 8))), x, 10.0)",
        "assert pyvek.IGraphPathValue(holder).n == 48 and holder.A.n == 9"),
    "shared member": ("holder = pyvek.CreateImageForest(grid(), pyvek.Circular(1.0)); x = grid(); holder.img = x",
                      "pyvek.WaterGrayForest(holder, grid()); assert holder.img.n == 48"),
    "data set of a shallow copy": (
        "x = pyvek.CreateDataSetFromNumPy(np.arange(8, dtype=np.float32).reshape(4, 2), None); "
        "holder = pyvek.CopyDataSet(x, False)", "assert holder.GetData().tolist() == [[0, 1], [2, 3], [4, 5], [6, 7]]"),
}


@pytest.mark.parametrize("kind", sorted(KEPT))
def test_deleting_a_record_another_one_refers_to_leaves_it_to_that_one(kind):
    make, use = KEPT[kind]
    run(f"""
{make}
view = x.this
getattr(_pyvek, "delete_" + type(x).__name__)(x)
# The object is done with: it refuses every further use, and so do the views read through it ...
stale(lambda: int(x.this))
stale(lambda: getattr(_pyvek, "delete_" + type(x).__name__)(x))
gc.collect()
# ... while the record lives on for the one that refers to it, which releases it last.
{use}
del holder
gc.collect()
del x, view
gc.collect()
""")


def test_acquire_gives_back_only_what_the_object_gave_up_itself():
    run("""
a = pyvek.CreateIntArray(4)
a.this.disown()
a.this.acquire()                 # its own, handed back
assert a.this.own()
a.this.own(False)
assert a.this.own(True) is False and a.this.own()
a.this.acquire()                 # owning already: nothing changes
v = a.val
raises(ValueError, "does not own", lambda: v.acquire())
_pyvek.delete_IntArray(a)
stale(lambda: v.acquire())
""")


def test_a_second_owner_of_a_member_is_refused():
    # Each of these read freed memory or released a record twice.
    run("""
Z = pyvek.CreateDataSetFromNumPy(np.arange(8, dtype=np.float32).reshape(4, 2), None)
v = Z.data
raises(ValueError, "does not own", lambda: v.acquire())
del v
gc.collect()
assert Z.GetData().tolist() == [[0, 1], [2, 3], [4, 5], [6, 7]]
S, tail = pyvek.CreateSetFromList([1, 2]), pyvek.CreateSetFromList([3])
S.next = tail
raises(ValueError, "does not own", lambda: tail.acquire())
del tail
gc.collect()
assert S.AsNumPy().tolist() == [2, 3]
F = pyvek.CreateImageForest(grid(), pyvek.Circular(1.0))
raises(ValueError, "does not own", lambda: F.GetLabel().this.own(True))
gc.collect()
pyvek.WaterGrayForest(F, grid())
""")


# Calls that take a record over (a filter that releases the tree it is given, an output whose starting
# value the library releases, extends or replaces) refuse a record that would then be released twice
# or while another record still points to it, before anything changes: (what the case makes, the call,
# the message, what must read the same before and after, and a use afterwards).
HANDED_OVER = {
    "a view as an output's starting value": (
        "S = pyvek.CreateSetFromList([1, 2, 3])", "pyvek.RemoveSet(S.next)",
        r"^in method 'RemoveSet', argument 1 \(S\) is taken over by the call, and the value does not own what it "
        r"points to \(a view of another record's member, or a record already taken over\): give a record of its own$",
        "S.AsNumPy().tolist()", "assert pyvek.RemoveSet(S)[0] == 3"),
    "a set another one took over, as an output's starting value": (
        "S, tail = pyvek.CreateSetFromList([1]), pyvek.CreateSetFromList([7, 8]); S.next = tail",
        "pyvek.MaskImageToSet(grid(), tail)",
        r"^in method 'MaskImageToSet', argument 2 \(S\) is taken over by the call",
        "(tail.this.own(), S.AsNumPy().tolist())", "assert S.AsNumPy().tolist() == [1, 8, 7]"),
    "a tree its object gave up, to a filter that releases it": (
        "img = image([[0, 1, 2], [2, 0, 1]]); tree = pyvek.CreateMaxTree(img); tree.disown()",
        "pyvek.AreaOpen(img, 1, tree)", r"^in method 'AreaOpen', argument 3 \(ctree\) is taken over by the call",
        "(tree.own(), img.AsNumPy().tolist())",
        "tree.acquire(); assert pyvek.AreaOpen(img, 1, tree).AsNumPy().tolist() == [[0, 1, 1], [0, 0, 1]]"),
    "one set as the starting value of two outputs": (
        "label = image(np.arange(100).reshape(10, 10) % 10 < 5); path = pyvek.CreateSetFromList([25, 35, 45, 55]); "
        "S = pyvek.CreateSetFromList([1, 2])", "pyvek.GetLabeledPathSides(label, path, S, S)",
        r"^in method 'GetLabeledPathSides', arguments 3 and 4 \(obj, bkg\) are one record, which cannot start two "
        r"outputs$", "(S.this.own(), S.AsNumPy().tolist())",
        "assert len(pyvek.GetLabeledPathSides(label, path, S, None)) == 2"),
    "an image a forest was made over, as an output's starting value": (
        "img = grid(); F = pyvek.CreateImageForest(img, pyvek.Circular(1.0))",
        "pyvek.GeodesicDistTransFromSet(image(np.ones((6, 8))), pyvek.CreateSetFromList([3]), img)",
        r"^in method 'GeodesicDistTransFromSet', argument 3: another record refers to the record \(an argument a "
        r"result keeps, or the value of a shared member\): it cannot be released or handed over now$",
        "(img.this.own(), img.AsNumPy().tolist())",
        "pyvek.WaterGrayForest(F, grid()); assert F.img.AsNumPy().tolist() == grid().AsNumPy().tolist()"),
    "the value of a shared member, as an output's starting value": (
        "img = grid(); F = pyvek.CreateImageForest(grid(), pyvek.Circular(1.0)); F.img = img",
        "pyvek.GeodesicDistTransFromSet(image(np.ones((6, 8))), pyvek.CreateSetFromList([3]), img)",
        r"^in method 'GeodesicDistTransFromSet', argument 3: another record refers to the record",
        "(img.this.own(), img.AsNumPy().tolist())",
        "pyvek.WaterGrayForest(F, grid()); assert F.img.AsNumPy().tolist() == grid().AsNumPy().tolist()"),
}


@pytest.mark.parametrize("case", sorted(HANDED_OVER))
def test_a_call_takes_over_only_a_record_it_alone_can_release(case):
    make, call, message, state, use = HANDED_OVER[case]
    # In a function, so that every record goes before the script's end: a second release shows then.
    run(f"""
def case():
    {make}
    before = {state}
    raises(ValueError, {message!r}, lambda: {call})
    assert {state} == before
    {use}
case()
gc.collect()
""")


# ---- Members that decide who releases what ----------------------------------------------------------------

def test_a_flag_cannot_change_who_releases_a_member():
    run("""
A = pyvek.Circular(1.5)
G = pyvek.SpatialIGraph(mimage(), image(np.ones((6, 8))), A, 10.0)
raises(ValueError, r"^in method 'IGraph_type_set', member 'type' decides whether the record releases member 'A'",
       lambda: setattr(G, "type", chr(2)))
assert G.type == chr(1)
G.type = chr(1)                  # the same kind: nothing changes hands
del G
gc.collect()
assert A.n == 9
# Without a relation the kind may change, as long as the graph stays one the library can use: an
# implicit graph needs a relation; a graph being put together takes any kind.
G = pyvek.SpatialIGraph(mimage(), image(np.ones((6, 8))), A, 10.0)
G.A = None
G.type = chr(0)
raises(ValueError, r"^in method 'IGraph_type_set', type = 2 would leave the image graph unusable: an implicit graph "
                   r"without its relation$", lambda: setattr(G, "type", chr(2)))
H = pyvek.IGraph()
H.type = chr(2)
assert (G.type, H.type) == (chr(0), chr(2))
# A matrix laid over another one's values does not release them; it cannot be told it does.
Z = pyvek.CreateDataSetFromNumPy(np.arange(8, dtype=np.float32).reshape(4, 2), None)
C = pyvek.CopyDataSet(Z, False)
assert not C.data.allocated
raises(ValueError, "member 'allocated' decides whether the record releases member 'val'",
       lambda: setattr(C.data, "allocated", True))
# Reference data is released as its kind says.
Z.SetRefData([["a"], ["b"], ["c"], ["d"]])
raises(ValueError, "member 'ref_data_type' decides how the record releases member 'ref_data'",
       lambda: setattr(Z, "ref_data_type", pyvek.VEK_REF_DATA_IMAGE))
del C, Z
gc.collect()
""")


# ---- Counts and the arrays they size --------------------------------------------------------------------

TIES = {
    # A forest's sets: one per voxel of its label map.
    "DTForest.label": """
F = pyvek.CreateDTForest(mimage(), pyvek.Circular(1.0),
                         pyvek.CreateLabeledSetFromCoord(np.array([9, 40], np.int32), np.array([1, 2], np.int32)), 0.0, 1.0)
raises(ValueError, r"^in method 'DTForest_label_set', member 'dyn_trees' holds label.n = 48 elements, and "
                   r"label.n = 100 would reach past them$", lambda: setattr(F, "label", image(np.ones((10, 10)))))
raises(ValueError, r"^in method 'Image_FromNumPy', the record is member 'label' of another record, which relies on "
                   r"its size \\(48 voxels\\)", lambda: F.label.FromNumPy(np.ones((10, 10), np.int32)))
F.label.FromNumPy(np.ones((6, 8), np.int32))       # the same size: in place
assert sorted(F.GetSets()) == [9, 40]
""",
    # A graph's maps: one entry per voxel of its index image.
    "IGraph.index": """
G = pyvek.ImplicitIGraph(mimage(), None, pyvek.Circular(1.0))
raises(ValueError, r"^in method 'IGraph_index_set', member 'feat' holds index.n = 48 elements",
       lambda: setattr(G, "index", image(np.zeros((10, 10)))))
raises(ValueError, r"the record is member 'index' of another record", lambda: G.index.FromNumPy(np.zeros((10, 10), np.int32)))
assert pyvek.IGraphPathValue(G).n == 48
""",
    # A plan's rows: nsamples marks each.
    "Sampler.nsamples": """
S = pyvek.KFold(4, 2)
raises(ValueError, r"^in method 'Sampler_nsamples_set', member 'status\\[i\\]' holds nsamples = 4 elements, and "
                   r"nsamples = 8 would reach past them$", lambda: setattr(S, "nsamples", 8))
Z = pyvek.CreateDataSetFromNumPy(np.ones((4, 2), np.float32), np.array([1, 1, 2, 2], np.int32))
pyvek.DataSetSampling(Z, S, 0)
assert Z.ntrainsamples == 2
""",
    # Every sample's vector holds nfeats features.
    "DataSet.nfeats": """
Z = pyvek.CreateDataSetFromNumPy(np.arange(8, dtype=np.float32).reshape(4, 2), None)
Z.alpha = None
raises(ValueError, r"^in method 'DataSet_nfeats_set', member 'sample\\[i\\].feat' holds nfeats = 2 elements, and "
                   r"nfeats = 3 would reach past them$", lambda: setattr(Z, "nfeats", 3))
short = pyvek.CreateFloatArrayFromNumPy(np.ones(1, np.float32))
raises(ValueError, r"^in method 'Sample_feat_set', member 'feat' must hold nfeats = 2 elements, and the value "
                   r"holds 1$", lambda: setattr(Z.sample, "feat", short.val))
Z.SetData(np.ones((4, 2), np.float32))
assert pyvek.CopyDataSet(Z, True).GetData().tolist() == [[1, 1]] * 4
""",
    # A kernel's weights: one per displacement of its relation.
    "Kernel.A": """
K = pyvek.GaussianKernel2D(1.5, 1.0)
raises(ValueError, r"^in method 'Kernel_A_set', member 'weight' holds A.n = 9 elements, and A.n = 81 would reach "
                   r"past them$", lambda: setattr(K, "A", pyvek.Circular(5.0)))
K.A = pyvek.Circular(1.0)                           # fewer displacements: the weights suffice
assert pyvek.LinearFilter(grid(), K).n == 48
M = pyvek.GaussianMKernel2D(1.5, 1.0, 3)
raises(ValueError, r"^in method 'MKernel_A_set', member 'weight\\[i\\].val' holds A.n = 9 elements, and A.n = 81 "
                   r"would reach past them$", lambda: setattr(M, "A", pyvek.Circular(5.0)))
raises(ValueError, r"^in method 'Band_val_set', member 'val' must hold A.n = 9 elements, and the value holds 2$",
       lambda: setattr(M.weight, "val", pyvek.CreateFloatArrayFromNumPy(np.ones(2, np.float32)).val))
assert pyvek.MLinearFilter(mimage(), M).n > 0
# A band without weights where the relation has displacements.
M1 = pyvek.GaussianMKernel2D(1.5, 1.0, 1)
raises(ValueError, r"^in method 'MKernel_weight_set', member 'weight\\[i\\].val' must hold A.n elements, and element 0 "
                   r"holds none$", lambda: setattr(M1, "weight", pyvek.Band()))
""",
    # A data set's samples point into its feature matrix: a refill keeps its shape, as SetData does.
    "DataSet.data": """
Z = pyvek.CreateDataSetFromNumPy(np.arange(8, dtype=np.float32).reshape(4, 2), np.array([1, 1, 2, 2], np.int32))
raises(ValueError, r"^in method 'Matrix_FromNumPy', the record is member 'data' of another record, which relies on "
                   r"its shape \\(4 x 2\\)", lambda: Z.data.FromNumPy(np.ones((1, 1), np.float32)))
Z.data.FromNumPy(np.full((4, 2), 3, np.float32))
assert Z.GetData().tolist() == [[3, 3]] * 4 and pyvek.CopyDataSet(Z, True).GetData().tolist() == [[3, 3]] * 4
C = pyvek.CopyDataSet(Z, False)
C.data.FromNumPy(np.full((4, 2), 5, np.float32))   # the copy's samples are the source's: SetData's rule
assert C.GetData().tolist() == Z.GetData().tolist() == [[5, 5]] * 4
""",
    # A forest indexes its maps and the image it was made for by the same voxels: however the image
    # is reached (the one it was made for, one set as its image, a map read or taken over), a refill
    # of another size is refused while the forest holds it.
    "ImageForest": """
SIZE = r"which relies on its size \\(48 voxels\\): a refill of another size is refused$"
img = grid()
F = pyvek.CreateImageForest(img, pyvek.Circular(1.0))
other, label = grid(), grid()
F.SetLabel(label)
for what, x in [("img", img), ("label", F.label), ("pathval", F.GetPathval()), ("label", label), ("img", F.img)]:
    wanted = r"^in method 'Image_FromNumPy', the record is " + (
        "referred to by" if x is img else f"member '{what}' of") + " another record, " + SIZE
    raises(ValueError, wanted, lambda: x.FromNumPy(np.zeros((3, 3), np.int32)))
F.SetImage(other)
raises(ValueError, "referred to by another record, " + SIZE, lambda: other.FromNumPy(np.zeros((3, 3), np.int32)))
img.FromNumPy(np.ones((6, 8), np.int32))    # the same size is refilled in place
pyvek.WaterGrayForest(F, grid())
del F, x, label                             # the forest, and what lived through it
gc.collect()
img.FromNumPy(np.zeros((3, 3), np.int32))   # no forest holds it any more
assert img.n == 9
""",
    # A graph's nodes stand for samples of its data set: while a graph made over the data set, or
    # given it as its member Z, refers to it, the data set keeps its counts, however it is reached;
    # nor does the graph take a data set (or a count of its own) that its nodes would not fit.
    "a graph's data set": """
def dataset(n=6):
    Z = pyvek.CreateDataSetFromNumPy(np.arange(2 * n, dtype=np.float32).reshape(n, 2),
                                     (np.arange(n) % 2 + 1).astype(np.int32))
    Z.SetStatus(np.full(n, pyvek.VEK_TRAIN, np.int32))
    return Z
def refused(x):
    for count, value in (("nsamples", 2), ("nfeats", 1)):
        raises(ValueError, f"^in method 'DataSet_{count}_set', the record is member 'Z' of another record, which "
                           f"relies on its size: {count} = {value} would change it$", lambda: setattr(x, count, value))
    assert (x.nsamples, x.nfeats) == (6, 2)
for make, what in ((pyvek.CreateCplGraph, "complete graph"), (lambda Z: pyvek.CreateKnnGraph(Z, 2), "kNN graph"),
                   (pyvek.CreateMST, "spanning tree")):
    Z = dataset()
    G = make(Z)
    refused(Z)
    refused(G.Z)
    entry = type(G).__name__ + "_Z_set"
    raises(ValueError, f"^in method '{entry}', member 'Z' would leave the {what} unusable: node 2 stands for sample "
                       f"2 of 2$", lambda: setattr(G, "Z", dataset(2)))
    raises(ValueError, f"^in method '{entry}', member 'Z' would leave the {what} unusable: no data set$",
           lambda: setattr(G, "Z", None))
    G.Z = dataset()                     # the graph lets go of Z, which may change from then on
    refused(G.Z)
    Z.nsamples, Z.nfeats = 2, 1
G = pyvek.CreateCplGraph(dataset())
G.Z = Z = dataset()
refused(Z)
pyvek.SupTrain(G)
assert sorted(G.AsDict()) == list(range(6))
import os, tempfile
with tempfile.TemporaryDirectory() as folder:
    pyvek.WriteCplGraph(G, os.path.join(folder, "graph.zip"))
    refused(pyvek.ReadCplGraph(os.path.join(folder, "graph.zip")).Z)   # read back with a data set of its own
del G
gc.collect()
Z.nsamples = 2                          # no graph relies on it any more
assert Z.GetTrueLabels().tolist() == [1, 2]
""",
}


@pytest.mark.parametrize("tie", sorted(TIES))
def test_a_count_and_the_array_it_sizes_stay_tied(tie):
    run(TIES[tie])


# ---- Item assignment ---------------------------------------------------------------------------------

@pytest.mark.parametrize("klass, make, value, refill", [
    ("Image", "grid(4, 4)", "(V(),)", "img.FromNumPy(np.ones((1, 1), np.int32))"),
    ("FImage", "pyvek.ImageToFImage(grid(4, 4))", "V()", "img.FromNumPy(np.ones((1, 1), np.float32))"),
])
def test_item_assignment_converts_the_value_before_it_looks_at_the_record(klass, make, value, refill):
    run(f"""
class V:
    # What converting the value does first (set per case).
    act = None
    def __int__(self):
        type(self).act()
        return 5
    __float__ = lambda self: float(self.__int__())
    __index__ = __int__

img = {make}
V.act = lambda: {refill}
raises(IndexError, r"out of range \\[0, 1\\)", lambda: img.__setitem__(15, {value}))
img[0] = {value}
assert img[0] in (5, 5.0)
img = {make}
V.act = lambda: getattr(_pyvek, "delete_{klass}")(img)
stale(lambda: img.__setitem__(15, {value}))
# Another thread refills the image while the value is converted.
img = {make}
done = threading.Event()
def other():
    {refill}
    done.set()
V.act = lambda: (threading.Thread(target=other).start(), done.wait())
raises(IndexError, r"out of range \\[0, 1\\)", lambda: img.__setitem__(15, {value}))
""")


def test_voxel_arrays_and_histograms_convert_before_they_change():
    run("""
class V:
    def __init__(self, act):
        self.act = act
    def __index__(self):
        self.act()
        return 1
    __int__ = __index__
    def __float__(self):
        self.act()
        return 1.0

a = pyvek.CreateVoxelArrayFromNumPy(np.ones((3, 3), np.int32))
raises(RuntimeError, r"out of range \\[0, 1\\)", lambda: a.__setitem__(2, [V(lambda: [a.Remove(0), a.Remove(0)]), 1, 1]))
stale(lambda: a.Insert(1, [V(lambda: _pyvek.delete_VoxelArray(a)), 1, 1]))
h = pyvek.CreateHist(4)
stale(lambda: h.FromList([V(lambda: _pyvek.delete_Hist(h))]))
""")


# ---- Lists whose items run Python code ------------------------------------------------------------

# A body that takes a list reads the items it was given, whatever the Python code that reading an item
# runs does to the list meanwhile (a `this` property, __int__, __float__, __index__): empties it,
# shortens it, puts other items in it or grows it without end. Each case: a script that makes `given`
# (the list, holding a Mutating item) and `call(lst)`, then `want` (the result of the same call on
# a copy of the list, or what the call leaves behind) and `got(result)`.
MUTATED_LISTS = {
    "WriteSupervoxelDataSets": """
Z = [None] + [pyvek.CreateDataSetFromNumPy(np.full((3, 2), l, np.float32), np.array([1, 2, 1], np.int32))
              for l in (1, 2, 3)]
given = [Z[0], Z[1], Mutating(Z[2]), Z[3]]
def call(lst):
    out = tempfile.mkdtemp()
    pyvek.WriteSupervoxelDataSets(lst, 3, out)
    return [pyvek.ReadDataSet(os.path.join(out, f)).GetData().tolist() for f in sorted(os.listdir(out))]
""",
    "BuildRefDataSupervoxelDataSets": """
train = tempfile.mkdtemp()
for name in ("a.nii.gz", "b.nii.gz"):
    open(os.path.join(train, name), "w").close()
files = pyvek.LoadFileSetFromDirBySuffix(train, ".nii.gz", 1)
Z = [None] + [pyvek.CreateDataSetFromNumPy(np.full((3, 2), l, np.float32), np.array([1, 2, 1], np.int32))
              for l in (1, 2, 3)]
given = [Z[0], Z[1], Mutating(Z[2]), Z[3]]
def call(lst):
    pyvek.BuildRefDataSupervoxelDataSets(lst, 3, "t.nii.gz", "s.nii.gz", files)
    return [Z[l].GetRefData()[-1] for l in (1, 2, 3)]
""",
    "CreateSetFromList": """
given = [7, Mutating(5), 3, 9]
call = lambda lst: pyvek.CreateSetFromList(lst).AsNumPy().tolist()
""",
    "Hist_FromList": """
given = [0.5, Mutating(2.0), 3.5]
def call(lst):
    h = pyvek.CreateHist(1)
    h.FromList(lst)
    return h.AsNumPy().tolist()
""",
    "VoxelArray_Insert": """
given = [4, Mutating(5), 6]
def call(lst):
    again = list(lst)
    a = pyvek.CreateVoxelArrayFromNumPy(np.zeros((1, 3), np.int32))
    a.Insert(1, lst)
    Mutating.lst = again
    a[0] = again
    return [a[i] for i in range(a.n)]
""",
}


def test_a_list_changed_while_its_items_are_read_is_read_as_given():
    # One interpreter for every case (each is a function of its own there).
    cases = "".join(f"\ndef case_{entry}():\n" + textwrap.indent(script, "    ") + "    check(given, call)\n"
                    f"case_{entry}()\n" for entry, script in sorted(MUTATED_LISTS.items()))
    run("""
import os, tempfile

class Mutating:
    # Stands for `value` (a record by `this`, a number by __int__, __index__ and __float__); reading it
    # first does `act` to the list it is in.
    act = None
    def __init__(self, value):
        self.value = value
    def run(self):
        if Mutating.act is not None:
            Mutating.act(Mutating.lst)
        return self.value
    @property
    def this(self):
        return self.run().this
    def __index__(self):
        return self.run()
    __int__ = __index__
    def __float__(self):
        return float(self.run())

def plain(lst):
    return [x.value if isinstance(x, Mutating) else x for x in lst]

def check(given, call):
    want = call(plain(given))
    for name, act in [("empties", list.clear), ("shortens", lambda l: l.__delitem__(slice(1, None))),
                      ("replaces", lambda l: l.__setitem__(slice(None), [None] * len(l))),
                      ("grows", lambda l: l.append(l[-1]))]:
        lst = list(given)
        Mutating.act, Mutating.lst = act, lst
        got = call(lst)
        Mutating.act = None
        assert got == want, (call, name, got, want)
        gc.collect()
""" + cases)


# ---- Links ----------------------------------------------------------------------------------------

def test_a_set_never_links_back_to_itself():
    run("""
a = pyvek.CreateSetFromList([1, 2])
raises(ValueError, r"^in method 'Set_next_set', member 'next' would link the record back to itself$",
       lambda: setattr(a, "next", a))
assert a.AsNumPy().tolist() == [2, 1]
b, c = pyvek.CreateSetFromList([3]), pyvek.CreateSetFromList([4])
b.next = c
raises(ValueError, "back to itself", lambda: setattr(c, "next", b))
assert b.AsNumPy().tolist() == [3, 4]
# A view that would close a loop is told so, rather than that it does not own its record.
d = pyvek.CreateSetFromList([5, 6, 7])
raises(ValueError, "back to itself$", lambda: setattr(d.next.next, "next", d.next))
assert d.AsNumPy().tolist() == [7, 6, 5]
L = pyvek.CreateLabeledSetFromCoord(np.array([1, 2], np.int32), np.array([1, 1], np.int32))
raises(ValueError, r"^in method 'LabeledSet_next_set', member 'next'", lambda: setattr(L, "next", L))
assert sorted(L.AsDict()) == [1, 2]
""")


def test_an_object_whose_this_leads_back_to_itself_is_refused():
    run("""
class P:
    pass

p = P()
p.this = p
raises(TypeError, r"^in method 'SetToArray', argument 1 of type ", lambda: pyvek.SetToArray(p))
q, r = P(), P()
q.this, r.this = r, q
raises(TypeError, "argument 1", lambda: pyvek.SetToArray(q))
raises(TypeError, "argument 1", lambda: _pyvek.delete_Set(q))
""")
