"""No Python program reaches a freed record: random programs over a dozen record classes (images,
relations, kernels, forests, image graphs, data sets, complete graphs, matrices, linked and labelled
sets, histograms, voxel and typed arrays, records without a class), written by
support/ownership_programs.py, are each run without their deletes and drops and with plain
arguments in place of computed `this`, then as they are. Every read must give the same value in
both runs, every use of a deleted object (or of a view read through one) must raise the
stale-reference ValueError, the documented refusals must raise what they document, and nothing may
end with a sanitizer report, a signal or another exception. Objects dropped in reference cycles run
code (a __del__, a weak reference's callback) that reads, keeps and rebinds them while the collector
finalizes them; objects dropped at the trashcan's depth run code that changes what they viewed;
entries read lists that their items change (a `this`, a conversion to a number); loops assign
members and pass outputs' starting values under a memory bound; owned members are assigned and read
through library calls, shared members assigned through views before the value and the holder go;
any step may run a few frames under the recursion limit; after every step, the runtime's own
invariants hold.
A failing program is reported as a script that runs as it is (with the sanitizer runtime preloaded
and PYTHONMALLOC=malloc, as here). FOUND holds the programs the sweep found failing, shortened.
`make test-ownership` runs programs of new seeds for as long as asked."""
import collections
import re

import pytest

import ownership_programs
from conftest import run_python

# The programs of this run: fixed, so that a failure here is a failure of the same programs anywhere.
SEED = 90210
PROGRAMS = 800

def run_script(script, timeout=300):
    """A program's script in a fresh interpreter, Python's objects from the C allocator: its failure
    (None when it ended as it should) and what it printed."""
    proc = run_python(script, env={"PYTHONMALLOC": "malloc"}, timeout=timeout)
    # The status as os.waitpid gives it: a signal's number, or the exit status in the second byte.
    status = -proc.returncode if proc.returncode < 0 else proc.returncode << 8
    return ownership_programs.failure({"status": status, "output": proc.stdout + proc.stderr})


@pytest.fixture(scope="module")
def pool(tmp_path_factory):
    p = ownership_programs.Pool(2, str(tmp_path_factory.mktemp("ownership")))
    yield p
    p.close()


def test_random_programs_read_what_they_would_without_their_deletes(pool):
    seeds = list(range(SEED, SEED + PROGRAMS))
    programs, operations, failures = ownership_programs.sweep(pool, seeds)
    assert programs == PROGRAMS and operations > 10 * PROGRAMS
    kinds = collections.Counter(why for _, why, _, _ in failures)
    shown = {}
    for seed, why, script, out in failures:
        shown.setdefault(why, (seed, script, out))
    assert not failures, f"{len(failures)} of {programs} programs ({operations} operations) failed: {dict(kinds)}\n\n" + \
        "\n\n".join(f"== program {seed}: {why}\n{script}\n-- it printed:\n{out[-3000:]}"
                    for why, (seed, script, out) in shown.items())


def test_the_programs_take_every_path():
    """The fixed programs make every class, run every kind of operation, and reach each of the ways
    to a freed record that the sweep is there for."""
    made, kinds, seen = set(), collections.Counter(), collections.Counter()
    for seed in range(SEED, SEED + PROGRAMS):
        ops = ownership_programs.generate(seed)
        kinds.update(op.kind for op in ops)
        model = ownership_programs.replay(ops)
        text = "\n".join(model.lines)
        made.update(p.cls for p in model.vars.values())
        made.update(ownership_programs.MAKERS[op.params["i"]][0] for op in ops if op.kind == "make")
        made.update(ownership_programs.ENTRIES[op.params["i"]][0] for op in ops if op.kind in ("entry", "keep"))
        for name, pattern in PATHS.items():
            if re.search(pattern, text, re.M):
                seen[name] += 1
    assert set(ownership_programs.READS) - {"Sample"} <= made
    assert set(kinds) == set(ownership_programs.OPS)
    assert set(seen) == set(PATHS), set(PATHS) - set(seen)


# What the programs must do, as patterns of their lines.
PATHS = {
    "a view on the spot as `this`": r"Lazy\(lambda \w+=\w+: \w+\.\w+\.this\)",
    "a fresh record as `this`": r"Lazy\(lambda.*: pyvek\.(Copy|Read|Circular|Threshold)",
    "`__getattr__` that hands over `this`": r"Via\(lambda",
    "a computed `this` given to an entry": r"pyvek\.\w+\(.*use\(w\d+\)",
    "a result kept over a view": r"^ *(v\d+) = \w+\.\w+$(?:.|\n)*= pyvek\.(?:CreateImageForest|CreateCplGraph|"
                                 r"CopyDataSet|SpatialIGraph)\([^\n]*\b\1\b",
    "a delete": r"if DELETING: _pyvek\.delete_\w+\(",
    "a use of a deleted object": r"if DELETING: stale\(",
    "a deep walk dropped on a small stack": r"^ *(\w+) = walk\(\w+, \d{3,}\)$(?:.|\n)*box = \[\1\]",
    "a delete while a call converts": r"Later\(",
    "an exception raised while `this` is read": r"Lazy\((boom|recurse)\)",
    "a refused call inside `this`": r"held by a call in progress",
    "a taken-over value": r"\.next = \w+$|\.data = \w+$|\.Set(Label|Pathval|Root|Pred|Marker)\(\w+\)",
    "a rebound `this`": r"\w+\.this = \w+\.this",
    "a refill of another size": r"FromNumPy\(grid\(\d, 4, 5\)\)",
    "a refill of the image a forest relies on": r"refused\(ValueError, 'relies on its size', "
                                                r"lambda: \w+\.img\.FromNumPy",
    "an image of another domain for a forest": r"refused\(ValueError, 'would leave the image forest unusable'",
    "a cycle's __del__ that reads what goes with it": r"^    see\(\d+, lambda: [^\n]*\b(\w+)\b.*\n(?:    .*\n)*"
                                                       r"\w+ = Drop\('del', \d+, body\d+, \[[^\]\n]*\b\1\b",
    "a view of a record let go of, dropped in a cycle": r"^ *\w+\.Set(Label|Pathval|Root|Pred|Marker)\(\w+\)$"
                                                         r"(?:.|\n)*= Drop\('del'",
    "a map a setter let go of, read by a cycle's __del__": r"^ *(\w+) = (\w+)\.(label|pathval|root|pred|marker)\n"
                                                            r" *\2\.Set\w+\(frame\(.*\n *def body\d+\(.*\n"
                                                            r" *see\(\d+, lambda: .*\b\1\b",
    "a buffer a refill let go of, read by a cycle's __del__": r"^ *(\w+) = \w+\.val\n *n\1 = .*\n"
                                                             r" *\w+\.(FromNumPy|FromList)\(.*\n *def body\d+\(.*\n"
                                                             r" *see\(\d+, lambda: peek\(\1,",
    "a weak reference's callback in a collection": r"= Drop\('weak'",
    "a weak reference to a record pointer": r"= Drop\('weakthis'",
    "a drop at the trashcan's depth": r"= Drop\('deep', .*depth=(4[4-9]|5\d)",
    "a history of views dropped while the body changes their record": r"^    \w+\.(Set\w+|FromNumPy)\(.*\n(?:    .*\n)*"
                                                                       r"\w+ = Drop\('deep'.*fresh=lambda",
    "an object a finalizer kept, used afterwards": r"^(\w+) = KEPT\.pop\(.*\)$(?:.|\n)*see\(\d+, lambda: .*\b\1\b",
    "`this` rebound inside a finalizer": r"^    \w+\.this = \w+\.this$",
    "a list that an item's `this` clears": r"(written|built)\(\[.*'clear'\)",
    "a list that an item's `this` shortens": r"(written|built)\(\[.*'(shorten|pop)'\)",
    "a list of numbers that an item's conversion empties": r"numbered\('(set|bins|voxel)', .*'clear'\)",
    "a member assigned in a loop, memory bounded": r"bounded\('\w+\.\w+ (assigned|called)'",
    "outputs given starting values in a loop, memory bounded": r"bounded\('\w+ given starting values'",
    "a record of no class": r"= pyvek\.GaborFilter\(|= \w+\.fsp$",
    "a pointer too short for what the call reads": r"refused\(RuntimeError, 'points to'",
    "a step near the recursion limit": r"near\([1-9]\d*, None, lambda: ",
    "a step near a raised recursion limit": r"near\([1-9]\d*, 4000, lambda: ",
    "a drop near the recursion limit": r"drop = \[\w+\]; del \w+; near\([1-9]",
    "an owned member assigned, then read through the library": r"^\w+\.data = .*\nsee\(\d+, lambda: follows\(",
    "a multiband image's data assigned": r"^(\w+)\.data = .*\nsee\(\d+, lambda: follows\(\1\)\)\n(?:.*\n)*?"
                                         r"see\(\d+, lambda: pyvek\.MImageToImage\(\1,",
    "a sample's features assigned through a view of the data set": r"^(\w+)\.Z\.sample\.feat = |"
                                                                    r"^(\w+) = \w+\.Z\.sample\n\2\.feat = ",
    "then the holder and the value dropped, the data set read": r"\.Z\.sample(?:\n\w+)?\.feat = .*\n(?:if DELETING: .*\n)+"
                                                                r"gc\.collect\(\)\n(?:check.*\n)?see\(\d+, lambda: "
                                                                r"pyvek\.CopyDataSet\(",
    "a forest's image given a view, then its holder dropped": r"^\w+\.img = (\w+)\n(?:if DELETING: .*\n)*"
                                                             r"if DELETING: del \1\n(?:if DELETING: .*\n)+gc\.collect",
}


def test_a_program_is_a_script_that_fails_where_its_reads_differ():
    """A program's script runs as it is, and the checks bite: a read that differs between the runs
    (also one the interpreter refused near its recursion limit at first), a stale reference that is
    not refused, a documented refusal that does not come, a failure inside a finalizer, a drop that
    runs no finalizer, a library call that reads other values through a record than its member
    holds, a loop that keeps what it makes, and an object that leads to freed memory without being
    stale."""
    ops = ownership_programs.generate(SEED, without=("delete", "wrap", "hooked", "walk", "keep", "final", "listed",
                                                     "churn"))
    script, count = ownership_programs.render(ops, SEED)
    assert count > 10
    assert run_script(script)[0] is None
    body, _, epilogue = script.partition("\n\nprogram()\n")
    faults = {
        "    see(0, lambda: DELETING)": "a read gives another value than without the deletes",
        "    if DELETING: stale(lambda: pyvek.Circular(1.0).n)": "AssertionError: expected the stale-reference "
                                                                   "ValueError, the use went through",
        "    refused(ValueError, 'does not own', lambda: _pyvek.delete_AdjRel(pyvek.Circular(1.0)))":
            "AssertionError: expected ValueError matching _, the use went through",
        "    d = Drop('del', 99, lambda: see(0, lambda: DELETING), [pyvek.Circular(1.0)])\n"
        "    if DELETING: del d; gc.collect(); settle(99)\n"
        "    else: d.final()": "a read gives another value than without the deletes",
        "    d = Drop('del', 98, lambda: None, []); held = d\n"
        "    if DELETING: del d; gc.collect(); settle(98)\n"
        "    else: d.final()": "AssertionError: dropping the objects of step _ did not run its body",
        "    bounded('kept', lambda i, kept=[]: kept.append(pyvek.CreateImage(8, 6, 1)))":
            "AssertionError: kept: _ steps keep _ more bytes (windows: [_, _, _])",
        # A step the interpreter refuses near its recursion limit runs again where there is room.
        "    near(0, 4000, lambda: see(0, lambda: DELETING))": "a read gives another value than without the deletes",
        "    Z = dataset(0); Z.sample.feat = floats(2, 9.0)\n"
        "    see(0, lambda: follows(Z))": "Disagree: the library reads other values through a DataSet than its member "
                                         "data holds",
        "    x = pyvek.CreateImage(8, 6, 1); x.this.disown()\n"
        "    ctypes.CDLL(_pyvek.__file__).vekDestroyImage(ctypes.byref(ctypes.c_void_p(int(x.this))))\n"
        "    check(x)": "AssertionError: <RecordPointer of type _ at _> is not stale, and its record was freed",
    }
    for fault, why in faults.items():
        assert run_script(body + "\n" + fault + "\n\nprogram()\n" + epilogue)[0] == why, fault


# Programs the sweep found failing, shortened (the body of `program()`).
FOUND = {
    "a fresh relation as `this`": """
    w3 = Lazy(lambda: pyvek.Circular(1.5).this)
    w4 = Lazy(lambda: pyvek.ReadImageByExt(PNG).this)
    e6 = pyvek.Dilate(use(w4), use(w3), None)
    see(1, lambda: e6.Sum())
""",
    "a copy as `this`": """
    m2 = pyvek.CreateImageFromNumPy(grid(3), False)
    e3 = pyvek.Threshold(m2, 2, 5, 1)
    w8 = Lazy(lambda e3=e3: pyvek.CopyImage(e3).this)
    e14 = pyvek.ImageToFImage(use(w8))
    see(1, lambda: e14.AsNumPy().tolist())
""",
    "a label map read on the spot as `this`": """
    m1 = pyvek.CreateImageForest(pyvek.CreateImageFromNumPy(grid(1), False), pyvek.Circular(1.0))
    w2 = Lazy(lambda m1=m1: m1.label.this)
    w3 = Via(lambda m1=m1: m1.img)
    e4 = pyvek.LinearFilter(use(w2), pyvek.GaussianKernel2D(1.5, 1.0))
    e5 = pyvek.Add(use(w3), use(w2))
    see(1, lambda: [e4.Sum(), e5.Sum()])
""",
    "a forest kept over a kernel's relation": """
    m5 = pyvek.GaussianKernel2D(1.5, 1.0)
    m6 = pyvek.ReadImageByExt(PNG)
    k10 = m5.A
    k11 = pyvek.CreateImageForest(m6, k10)
    if DELETING: _pyvek.delete_Kernel(m5)
    see(1, lambda: k11.A.n)
""",
    "a forest kept over a kernel's relation, checked": """
    m1 = pyvek.GaussianKernel2D(1.5, 1.0)
    m2 = pyvek.ReadImageByExt(PNG)
    k7 = m1.A
    k8 = pyvek.CreateImageForest(m2, k7)
    if DELETING: _pyvek.delete_Kernel(m1)
    k18 = k8.A
    k19 = pyvek.CreateImageForest(m2, k18)
    pyvek.ResetImageForest(k19)
""",
    "a forest kept over another forest's label map": """
    m1 = pyvek.CreateImageFromNumPy(grid(2), False)
    m2 = pyvek.Circular(1.0)
    e3 = pyvek.CreateImageForest(m1, m2)
    k4 = e3.label
    k5 = pyvek.CreateImageForest(k4, m2)
    if DELETING: _pyvek.delete_ImageForest(e3)
    gc.collect()
    pyvek.WaterGrayForest(k5, m1)
    see(1, lambda: maps(k5))
""",
    "a shallow copy of a graph's data set": """
    m2 = dataset(0)
    e5 = pyvek.CreateCplGraph(m2)
    k6 = e5.Z
    k7 = pyvek.CopyDataSet(k6, False)
    if DELETING: _pyvek.delete_CplGraph(e5)
    if DELETING: _pyvek.delete_DataSet(m2)
    see(1, lambda: k7.GetData().tolist())
    e8 = pyvek.CopyDataSet(k7, False)
    e9 = pyvek.CreateCplGraph(e8)
    see(2, lambda: e9.nnodes)
""",
    "the end of a deep walk dropped on a small stack": """
    m4 = pyvek.CreateSetFromList(list(range(2318)))
    w6 = walk(m4, 1876)
    see(1, lambda: w6.elem)
    if DELETING: box = [w6]; del w6; drop_in_thread(box); del box
""",
    "the end of a deep walk along a labelled set dropped on a small stack": """
    m4 = pyvek.CreateLabeledSetFromCoord(np.array(list(range(2212)), np.int32), np.array([1] * 2212, np.int32))
    w5 = walk(m4, 1566)
    see(1, lambda: [w5.elem, w5.label])
    if DELETING: box = [w5]; del w5; drop_in_thread(box); del box
""",
    "an exception raised by `this`": """
    refused(Boom, '', lambda: pyvek.CopyAdjacency(use(Lazy(boom))))
    refused(Boom, '', lambda: pyvek.MedianFilter(pyvek.CreateImage(8, 6, 1), use(Lazy(boom))))
""",
    "a `this` that recurses without end": """
    refused(RecursionError, '', lambda: pyvek.CopyAdjacency(use(Lazy(recurse))))
""",
    "a call refused inside `this`": """
    m6 = pyvek.CreateSetFromList([3, 6])
    e9 = m6 + m6
    refused(ValueError, 'held by a call in progress', lambda: pyvek.SetConcat(e9, Lazy(lambda: (pyvek.RemoveSet(e9), e9.this)[1])))
""",
    "a set taken over by a set an entry then releases": """
    m2 = pyvek.CreateSetFromList([4, 7, 10])
    m5 = pyvek.CreateSetFromList([0, 3, 6])
    m2.next = m5
    c7 = pyvek.RemoveSet(m2)
    see(1, lambda: c7[0])
    c7 = c7[1]
    see(2, lambda: m5.AsNumPy().tolist(), maybe=True)
""",
    "an image graph's index set to None": """
    m2 = pyvek.CreateMImageFromNumPy(bands(3))
    m11 = pyvek.SobelXKernel2D()
    k13 = m11.A
    k14 = pyvek.SpatialIGraph(m2, pyvek.CreateImageFromNumPy(np.ones((6, 8), np.int32), False), k13, 10.0)
    refused(ValueError, 'would leave the image graph unusable: no index image', lambda: setattr(k14, 'index', None))
    see(1, lambda: pyvek.IGraphPathValue(k14).Sum())
""",
    "an image graph's index written in place": """
    m1 = pyvek.ImplicitIGraph(pyvek.CreateMImageFromNumPy(bands(1)), None, pyvek.Circular(1.5))
    v2 = m1.index
    refused(ValueError, 'would leave its nodes and index disagreeing', lambda: v2.SetValue(3))
    refused(ValueError, 'would leave its nodes and index disagreeing', lambda: v2.SetList([0, 5], 3))
    refused(ValueError, 'would leave its nodes and index disagreeing', lambda: pyvek.SetImage(v2, 3))
    see(1, lambda: [m1.nnodes, v2.Sum(), pyvek.IGraphPathValue(m1).Sum()])
""",
    "values a refill let go of, read by a cycle's __del__": """
    m10 = pyvek.CreateImageFromNumPy(grid(0), False)
    f13 = m10.val
    nf13 = m10.n
    m10.FromNumPy(grid(2, 4, 5))
    def body12(f13=f13, nf13=nf13):
        see(1, lambda: peek(f13, nf13, 'i'))
    f12 = Drop('del', 12, body12, [f13, m10]); del body12
    if DELETING: del f13, m10, f12; gc.collect(); settle(12)
    else: f12.final()
""",
    "a map a setter let go of, kept by a cycle's __del__": """
    m1 = pyvek.CreateImage(8, 6, 1)
    e8 = pyvek.CreateImageForest(m1, pyvek.Circular(1.5))
    k11 = pyvek.CreateImageForest(e8.pred, pyvek.Circular(1.0))
    f16 = k11.pred
    k11.SetPred(frame(0, 6, 8))
    def body15(f16=f16):
        see(1, lambda: f16.n)
        KEPT['f17'] = f16
    f15 = Drop('del', 15, body15, [f16]); del body15
    if DELETING: del f16, f15; gc.collect(); settle(15)
    else: f15.final()
    f17 = KEPT.pop('f17')
    check(f17)
    see(2, lambda: f17.n)
""",
    "a record of no class kept by a cycle's __del__": """
    m6 = pyvek.Circular(1.0)
    b7 = pyvek.GaborFilter(m6, 0.0, 0.25, 1, 1)
    def body9(b7=b7):
        KEPT['f10'] = b7
    f9 = Drop('del', 9, body9, [b7]); del body9
    if DELETING: del b7, f9; gc.collect(); settle(9)
    else: f9.final()
    f10 = KEPT.pop('f10')
    check(m6, f10)
""",
    "a history of buffer views dropped past the trashcan's depth while the body refills their image": """
    m1 = pyvek.CreateImage(8, 6, 1)
    def body2(m1=m1):
        m1.FromNumPy(grid(4, 4, 5))
        m1.FromNumPy(grid(0, 4, 5))
        pyvek.SetImage(m1, 1)
    f2 = Drop('deep', 2, body2, [], depth=92, first=True, fresh=lambda m1=m1: m1.val); del body2
    if DELETING: del f2; settle(2)
    else: f2.final()
    check(m1)
""",
    "members assigned in loops keep their current values alone": """
    F = pyvek.CreateImageForest(pyvek.ReadImageByExt(PNG), pyvek.Circular(1.5))
    bounded('ImageForest.img assigned', lambda i: setattr(F, 'img', frame(i, 6, 8)))
    bounded('ImageForest.SetImage called', lambda i: F.SetImage(frame(i, 6, 8)))
    G = pyvek.CreateCplGraph(dataset(2))
    bounded('CplGraph.Z assigned', lambda i: setattr(G, 'Z', dataset(i, 6, 2)))
    index = pyvek.CreateImageFromNumPy(np.ones((6, 8), np.int32), False)
    S = pyvek.SpatialIGraph(pyvek.CreateMImageFromNumPy(bands(2)), index, pyvek.Circular(1.5), 10.0)
    bounded('IGraph.A assigned', lambda i: setattr(S, 'A', pyvek.Circular(1.5)))
    bounded('Matrix.val assigned', lambda i, M=pyvek.Matrix(): setattr(M, 'val', matrix(i).val))
    check(F, G, S)
""",
    "a record deleted near the recursion limit": """
    m2 = matrix(1)
    if DELETING: near(2, 4000, lambda: _pyvek.delete_Matrix(m2))
    check(m2)
""",
    "a view dropped near the recursion limit": """
    m1 = pyvek.CreateLabeledSetFromCoord(np.array([1, 4, 7], np.int32), np.array([1, 2, 3], np.int32))
    v2 = near(12, None, lambda: m1.next)
    if DELETING: drop = [v2]; del v2; near(1, None, drop.clear); del drop
    check(m1)
""",
    "a sample's features assigned through a graph near the recursion limit": """
    e4 = pyvek.CopyDataSet(dataset(0), True)
    e18 = pyvek.CopyDataSet(dataset(0), True)
    s23 = near(2, None, lambda: pyvek.CreateCplGraph(e4))
    s22 = near(2, None, lambda: s23.Z.sample)
    near(2, None, lambda: setattr(s22, 'feat', e18.sample.feat))
    if DELETING: drop = [s22]; del s22; near(2, None, drop.clear); del drop
    if DELETING: drop = [e18]; del e18; near(2, None, drop.clear); del drop
    if DELETING: drop = [s23]; del s23; near(2, None, drop.clear); del drop
    near(2, None, lambda: gc.collect())
    check(e4)
    see(1, lambda: pyvek.CopyDataSet(e4, True).GetData().tolist())
""",
    "a sample's features assigned through a complete graph's data set": """
    e6 = pyvek.CopyDataSet(dataset(4), True)
    s15 = pyvek.CreateCplGraph(e6)
    s15.Z.sample.feat = floats(3, 3.0)
    if DELETING: del s15
    gc.collect()
    see(1, lambda: pyvek.CopyDataSet(e6, True).GetData().tolist())
    see(2, lambda: peek(e6.sample.feat, 2, 'f'))
""",
    "a sample's features assigned through a tree's data set, the tree deleted": """
    m5 = dataset(4)
    s12 = pyvek.CreateMST(m5)
    s12.Z.sample.feat = floats(2, 5.0)
    if DELETING: _pyvek.delete_MST(s12)
    gc.collect()
    see(1, lambda: pyvek.CopyDataSet(m5, True).GetData().tolist())
    if DELETING: del s12
    e15 = pyvek.CreateCplGraph(m5)
    see(2, lambda: peek(m5.sample.feat, 2, 'f'))
""",
    "a sample read through a tree given features, the data set deleted through a graph": """
    m1 = dataset(0)
    s5 = pyvek.CreateMST(m1)
    s4 = s5.Z.sample
    s4.feat = floats(2, 1.0)
    if DELETING: del s4, s5
    gc.collect()
    see(1, lambda: pyvek.CopyDataSet(m1, True).GetData().tolist())
    s7 = pyvek.CreateCplGraph(m1)
    s7.Z.sample.feat = m1.sample.feat
    if DELETING: del m1
    if DELETING: _pyvek.delete_CplGraph(s7)
    gc.collect()
    check(s7)
""",
    "a multiband image's data assigned in a finalizer": """
    m15 = pyvek.CreateMImageFromNumPy(bands(1))
    def body17(m15=m15):
        m15.data = matrix(0, 48, 3)
        see(1, lambda: follows(m15))
    f17 = Drop('deep', 17, body17, [], depth=50, first=True, fresh=lambda m15=m15: m15.data); del body17
    if DELETING: del f17; settle(17)
    else: f17.final(); settle(17)
    check(m15)
""",
    "a multiband image's data of another shape": """
    e2 = pyvek.ImageToMImage(pyvek.CreateImage(8, 6, 1), pyvek.GRAY_CSPACE)
    m10 = matrix(2, 6, 2)
    refused((RuntimeError, ValueError), 'size|shape|rows|voxels|bands', lambda: setattr(e2, 'data', m10))
    see(1, lambda: follows(e2))
""",
    "an image read by a cycle's __del__, the image made first": """
    m8 = pyvek.ReadImageByExt(PNG)
    def body11(m8=m8):
        see(1, lambda: m8.Sum())
    f11 = Drop('del', 11, body11, [m8]); del body11
    if DELETING: del m8, f11; gc.collect(); settle(11)
    else: f11.final(); settle(11)
""",
    "an image a cycle's __del__ kept, deleted afterwards": """
    m1 = pyvek.CreateImageFromNumPy(grid(3), False)
    def body3(m1=m1):
        KEPT['f4'] = m1
    f3 = Drop('del', 3, body3, [m1]); del body3
    if DELETING: del m1, f3; gc.collect(); settle(3)
    else: f3.final(); settle(3)
    f4 = KEPT.pop('f4')
    see(1, lambda: f4.Sum())
    if DELETING: _pyvek.delete_Image(f4)
    check(f4)
""",
    "a set a cycle's __del__ kept, deleted afterwards": """
    m5 = pyvek.CreateSetFromList([0, 3, 6])
    def body6(m5=m5):
        KEPT['f7'] = m5
    f6 = Drop('del', 6, body6, [m5]); del body6
    if DELETING: del m5, f6; gc.collect(); settle(6)
    else: f6.final(); settle(6)
    f7 = KEPT.pop('f7')
    refused(ValueError, 'would link the record back to itself', lambda: setattr(f7, 'next', f7))
    if DELETING: _pyvek.delete_Set(f7)
    check(f7)
""",
    "a shared member given a view of the value it holds": """
    m8 = dataset(2)
    s10 = pyvek.CreateMST(m8)
    s9 = s10.Z.sample
    s9.feat = floats(2, 1.0)
    e12 = pyvek.CreateCplGraph(m8)
    v19 = e12.Z
    s21 = pyvek.CreateCplGraph(v19)
    s20 = s21.Z.sample
    s20.feat = v19.sample.feat
    if DELETING: del s9, s10, s20, s21
    gc.collect()
    see(1, lambda: pyvek.CopyDataSet(v19, True).GetData().tolist())
    check(m8, e12, v19)
""",
    "a shared member assigned through a graph over a data set given to delete_": """
    m7 = dataset(3)
    e8 = pyvek.CreateMST(m7)
    k9 = e8.Z
    k19 = pyvek.CreateCplGraph(k9).Z
    if DELETING: _pyvek.delete_DataSet(m7)
    s27 = pyvek.CreateCplGraph(k19)
    s27.Z.sample.feat = floats(2, 4.0)
    if DELETING: del s27
    gc.collect()
    see(1, lambda: pyvek.CopyDataSet(k9, True).GetData().tolist())
    see(2, lambda: peek(k9.sample.feat, 2, 'f'))
    check(m7, e8, k9, k19)
""",
    "a data set's features given back through graphs over it after a value of their own": """
    m11 = dataset(3)
    check(m11)
    s14 = pyvek.CreateMST(m11)
    s13 = s14.Z.sample
    s13.feat = floats(2, 5.0)
    if DELETING: del s13
    if DELETING: del s14
    gc.collect()
    see(1, lambda: pyvek.CopyDataSet(m11, True).GetData().tolist())
    see(2, lambda: peek(m11.sample.feat, 2, 'f'))
    check(m11)
    s20 = pyvek.CreateCplGraph(m11)
    s20.Z.sample.feat = m11.sample.feat
    if DELETING: del s20
    gc.collect()
    check(m11)
    s31 = pyvek.CreateMST(m11)
    s30 = s31.Z.sample
    s30.feat = m11.sample.feat
    if DELETING: del s30
    gc.collect()
    check(m11, s31)
""",
    "an overloaded entry given a stale record near the recursion limit": """
    m5 = pyvek.CreateSetFromList([2, 5, 8])
    e7 = m5 + m5
    e7.next = m5
    if DELETING: _pyvek.delete_Set(e7)
    near(4, None, lambda: see(1, lambda: m5.AsNumPy().tolist(), maybe=True))
    check(m5, e7)
""",
    "a view of a histogram's bins refilled at the same size, after the histogram goes": """
    e3 = pyvek.CalcGrayImageHist(pyvek.ReadImageByExt(PNG), None, 8, 7, False)
    e3.FromList([1.0, 2.0, 3.0])
    e7 = pyvek.AddHists(e3, e3)
    b8 = e7.val
    nb8 = e7.nbins
    e7.FromList([3.0, 2.0, 1.0])
    see(1, lambda: e7.AsList())
    if DELETING: _pyvek.delete_Hist(e7)
    see(2, lambda: peek(b8, nb8, 'f'))
    check(e3, e7, b8)
""",
}


@pytest.mark.parametrize("name", sorted(FOUND))
def test_a_program_the_sweep_found(name):
    body = FOUND[name]
    script = ownership_programs.PRELUDE + "\n\ndef program():\n" + body + "\n" + ownership_programs.EPILOGUE
    why, out = run_script(script)
    assert why is None, f"{why}\n{out[-4000:]}"
