"""One ownership graph: a record stays while any proxy, view, kept result or call in progress can
reach it, whatever goes last and in whatever order; a `this` made on the spot works as a stored one;
what Python code raises while an argument is read reaches the caller unchanged; a chain of views
as long as a linked set costs the same per step and goes without recursion; a step run near the
recursion limit goes through whole or changes nothing; a finalizer of a reference cycle reads what
its object holds, and what it keeps stays usable; a finalizer run while the interpreter defers a
view's deallocation finds the view gone for good; and the runtime names what breaks its own rules.

Each script runs in an interpreter of its own, under the sanitizer with the interpreter's objects
allocated by malloc: a freed record or proxy read anywhere ends it with a report."""
import re

import pytest

from test_held_records import run

ADDRESSES = """
import ctypes
_owned = ctypes.CDLL(None).__sanitizer_get_ownership
_owned.argtypes, _owned.restype = [ctypes.c_void_p], ctypes.c_int
def allocated(address):
    return bool(_owned(address))
"""

# ---- A result kept over a view keeps the view's owner ---------------------------------------------

# A record of a class that holds a member, a result of an entry that keeps its argument (or a shared
# member) made over a view of that member, the delete of the record, and a use of the result that
# reads the member's record into `out`.
OVER_A_MEMBER = {
    "forest's label map": (
        "holder = pyvek.CreateImageForest(grid(), pyvek.Circular(1.0))",
        "R = pyvek.CreateImageForest(holder.label, pyvek.Circular(1.0))",
        "_pyvek.delete_ImageForest(holder)",
        "pyvek.WaterGrayForest(R, grid()); out = (R.img.AsNumPy().tolist(), R.label.AsNumPy().tolist())"),
    "implicit graph's relation": (
        "holder = pyvek.ImplicitIGraph(mimage(), None, pyvek.Circular(1.5))",
        "R = pyvek.SpatialIGraph(mimage(), image(np.ones((6, 8))), holder.A, 2.0)",
        "_pyvek.delete_IGraph(holder)",
        "seeds = np.zeros((6, 8), np.int32); seeds[1, 1] = 1; seeds[4, 6] = 2\n"
        "pyvek.IGraphISF_Root(R, image(seeds), 0.5, 12.0, 2); out = pyvek.IGraphLabel(R).AsNumPy().tolist()"),
    "kernel's relation": (
        "holder = pyvek.GaussianKernel2D(1.5, 1.0)",
        "R = pyvek.SpatialIGraph(mimage(), image(np.ones((6, 8))), holder.A, 2.0)",
        "_pyvek.delete_Kernel(holder)",
        "seeds = np.zeros((6, 8), np.int32); seeds[0, 0] = 1; seeds[5, 7] = 2\n"
        "pyvek.IGraphISF_Root(R, image(seeds), 0.5, 12.0, 2); out = pyvek.IGraphLabel(R).AsNumPy().tolist()"),
    "shared member set to a view": (
        "holder = pyvek.CreateImageForest(grid(), pyvek.Circular(1.0))",
        "R = pyvek.CreateImageForest(grid(), pyvek.Circular(1.0)); R.img = holder.label",
        "_pyvek.delete_ImageForest(holder)",
        "pyvek.WaterGrayForest(R, grid()); out = (R.img.AsNumPy().tolist(), R.pathval.AsNumPy().tolist())"),
    "data set through a graph's shared member": (
        "Z = pyvek.CreateDataSetFromNumPy(np.arange(24, dtype=np.float32).reshape(12, 2) % 5, None)\n"
        "pyvek.SetStatus(Z, pyvek.VEK_TRAIN); holder = pyvek.CreateKnnGraph(Z, 4)",
        "R = pyvek.CreateKnnGraph(holder.Z, 3)",
        "_pyvek.delete_KnnGraph(holder); _pyvek.delete_DataSet(Z)",
        "n = pyvek.UnsupTrain(R, pyvek.NormalizedCutPtr())\n"
        "out = (n, R.Z.GetLabels().tolist(), R.Z.GetData().tolist())"),
}


@pytest.mark.parametrize("case", OVER_A_MEMBER)
def test_a_result_over_a_view_keeps_the_record_the_view_reads(case):
    make, over, delete, use = OVER_A_MEMBER[case]
    body = ADDRESSES + f"""
{make}
address = int(holder.this)
{over}
{{delete}}
gc.collect()
assert allocated(address)              # the result still reaches it
{use}
print(out)
del holder
gc.collect()
{use}
print(out)
del R, out
gc.collect()
assert not allocated(address)          # and it went with the last that reached it
"""
    kept = run(body.format(delete=""))
    deleted = run(body.format(delete=delete + "\nstale(lambda: holder.this.acquire())"))
    assert deleted == kept


# ---- A `this` made on the spot --------------------------------------------------------------------

# Objects whose `this` nothing else refers to: a view or a record made when it is read.
COMPUTED = """
class ViewOnTheSpot:
    @property
    def this(self):
        return F.label.this

class RecordOnTheSpot:
    def __getattr__(self, name):
        if name != "this":
            raise AttributeError(name)
        return grid().this

class ProxyOnTheSpot:
    @property
    def this(self):
        return pyvek.CreateImageForest(grid(), pyvek.Circular(1.0)).label

class Twice:
    @property
    def this(self):
        return ViewOnTheSpot()
"""


@pytest.mark.parametrize("wrapper", ["ViewOnTheSpot", "RecordOnTheSpot", "ProxyOnTheSpot", "Twice"])
def test_a_this_made_on_the_spot_works_as_a_stored_one(wrapper):
    run(COMPUTED + f"""
F = pyvek.CreateImageForest(grid(), pyvek.Circular(1.0))
K = pyvek.GaussianKernel2D(1.5, 1.0)
stored = {"grid()" if wrapper == "RecordOnTheSpot" else "F.label"}
want = pyvek.LinearFilter(stored, K).AsNumPy()
for _ in range(50):
    got = pyvek.LinearFilter({wrapper}(), K)                 # nothing else refers to the argument
    assert (got.AsNumPy() == want).all()
    assert (_pyvek.Image_AsNumPy({wrapper}()) == stored.AsNumPy()).all()   # a method's record
    R = pyvek.CreateImageForest({wrapper}(), pyvek.Circular(1.0))         # a result that keeps it
    gc.collect()
    pyvek.WaterGrayForest(R, grid())
    assert (R.img.AsNumPy() == stored.AsNumPy()).all()
    S = pyvek.CreateImageForest(grid(), pyvek.Circular(1.0))
    S.img = {wrapper}()                                      # a shared member keeps it
    gc.collect()
    assert (S.img.AsNumPy() == stored.AsNumPy()).all()
    del R, S
    gc.collect()
""")


def test_a_record_made_on_the_spot_goes_with_the_call_that_held_it():
    run(ADDRESSES + COMPUTED + """
made = []
class Recorded:
    @property
    def this(self):
        img = grid()
        made.append(int(img.this))
        return img.this
K = pyvek.GaussianKernel2D(1.5, 1.0)
pyvek.LinearFilter(Recorded(), K)
assert not allocated(made[-1])          # nothing keeps it after the call
R = pyvek.CreateImageForest(Recorded(), pyvek.Circular(1.0))
gc.collect()
assert allocated(made[-1])              # the forest does
_pyvek.delete_Image(RecordOnTheSpot())  # an owner made on the spot is released at once
del R
gc.collect()
assert not allocated(made[-1])
""")


# ---- What reading an argument raises --------------------------------------------------------------

HOOKS = """
import signal
# A script started in the background of a shell inherits SIGINT ignored: take it back.
signal.signal(signal.SIGINT, signal.default_int_handler)

class Raising:
    def __init__(self, make):
        self.make = make
    @property
    def this(self):
        raise self.make()

class Recursing:
    @property
    def this(self):
        return self.this

class Interrupted:
    @property
    def this(self):
        signal.raise_signal(signal.SIGINT)   # to this thread, not to a worker of the library's
        for _ in range(1000):            # the interpreter runs the handler between these steps
            pass
        return grid().this

class NestedCallRefused:
    @property
    def this(self):
        pyvek.RemoveSet(S)               # S is held by the call that reads this argument
        return grid().this

class Missing:
    pass
"""

# Entries of each kind given an argument whose `this` runs Python code: the call, whether it holds
# the set S while it reads the argument, and whether an object without `this` is refused there (an
# output argument takes anything else as no starting value).
KINDS = {
    "library function": ("pyvek.SetToImage(S, {arg}, 1)", True, True),
    "overloaded method": ("_pyvek.Set_AsNumPy(S, {arg})", True, True),
    "method's record": ("_pyvek.Image_AsNumPy({arg})", False, True),
    "destructor": ("_pyvek.delete_Image({arg})", False, True),
    "member setter": ("F.img = {arg}", False, True),
    "output argument": ("pyvek.ErodeBin(grid(), {arg}, 1.0)", False, False),
}


@pytest.mark.parametrize("kind", KINDS)
def test_what_reading_this_raises_reaches_the_caller_unchanged(kind):
    call, holds_set, refuses_missing = KINDS[kind]
    run(HOOKS + f"""
S = pyvek.CreateSetFromList([1, 2, 3])
F = pyvek.CreateImageForest(grid(), pyvek.Circular(1.0))
def act(arg):
    {call.format(arg="arg")}
def outcome(arg):
    try:
        act(arg)
    except BaseException as exc:
        return exc
    return None

exc = outcome(Raising(lambda: KeyError("the hook's own")))
assert type(exc) is KeyError and exc.args == ("the hook's own",), repr(exc)
exc = outcome(Raising(lambda: TypeError("the hook's type error")))
assert type(exc) is TypeError and str(exc) == "the hook's type error", repr(exc)
assert type(outcome(Recursing())) is RecursionError
interrupted = [type(outcome(Interrupted())).__name__ for _ in range(100)]
assert interrupted == ["KeyboardInterrupt"] * 100, interrupted
if {holds_set}:
    exc = outcome(NestedCallRefused())
    assert type(exc) is ValueError and "held by a call in progress" in str(exc), repr(exc)
if {refuses_missing}:
    exc = outcome(Missing())             # only a missing `this` is the conversion's own error
    assert type(exc) is TypeError and "argument" in str(exc), repr(exc)
assert S.AsNumPy().tolist() and F.label.n == 48       # the records are as they were
""")


# An overloaded entry tries its forms one after the other; the argument's `this` runs Python code
# (a property that counts here, one that makes a record elsewhere) and is read once, whichever form
# takes it or none.
def test_an_overloaded_entry_reads_an_argument_s_this_once():
    run("""
problems = type(pyvek.Image().this)._runtime_problems
class Counted:
    def __init__(self, record):
        self.record, self.reads = record, 0
    @property
    def this(self):
        self.reads += 1
        return self.record.this
S = pyvek.CreateSetFromList([1, 9, 20])
for name, record in [("Image", grid()), ("FImage", pyvek.ImageToFImage(grid())), ("MImage", mimage()),
                     ("no form's", pyvek.CreateSetFromList([2]))]:
    for call in (S.AsNumPy, lambda arg: _pyvek.Set_AsNumPy(S, arg)):
        arg = Counted(record)
        try:
            got = call(arg).tolist()
        except TypeError:
            got = None
        assert arg.reads == 1, (name, arg.reads)
        assert (got is None) == (name == "no form's"), name
        assert got is None or got == S.AsNumPy(record).tolist(), name
assert problems() == []
""")


# ---- Near the recursion limit ---------------------------------------------------------------------

# A program that recurses until the interpreter refuses (RecursionError) and then carries on runs
# its next steps a frame or a few under the limit, where the runtime's own bookkeeping meets the
# limit too. near(under, step) runs step() `under` frames above the deepest frame the interpreter
# allows: True when it went through, False when it raised RecursionError, which it may do only
# before it changed anything.
NEAR = """
import sys
problems = type(pyvek.Image().this)._runtime_problems
def near(under, step):
    def down():
        try:
            got = down()
        except RecursionError:
            return [under]
        if type(got) is list:
            if got[0]:
                got[0] -= 1
                return got
            try:
                step()
            except RecursionError:
                return False
            return True
        return got
    return down()
"""

# Each case: what the rounds share, what each round makes, the step run near the limit, and the
# checks (at ordinary depth) after the step went through and after it was refused there.
NEAR_THE_LIMIT = {
    "a label map replaced, then read through a view of it": (
        "", "F = pyvek.CreateImageForest(grid(), pyvek.Circular(1.0)); F.SetLabel(grid()); old = F.label; "
            "new = image(np.full((6, 8), 9))",
        "F.SetLabel(new)",
        "assert old.AsNumPy().tolist() == grid().AsNumPy().tolist() and F.label.Sum() == 9 * 48",
        "assert F.label.this == old.this and old.AsNumPy().tolist() == grid().AsNumPy().tolist()"),
    "a set released, then used through it and through a view": (
        "", "S = pyvek.CreateSetFromList([1, 2, 3]); n = S.next; out = []",
        "out.append(pyvek.RemoveSet(S))",
        "stale(lambda: S.elem); stale(lambda: n.elem); assert out[0][0] == 3 and out[0][1].AsNumPy().tolist() == [2, 1]",
        "assert S.AsNumPy().tolist() == [3, 2, 1] and n.elem == 2"),
    # The forest lives through every round: a view that stays listed after it went is met by a
    # later round's setter.
    "a view dropped, then the label map replaced": (
        "F = pyvek.CreateImageForest(grid(), pyvek.Circular(1.0))", "box = [F.label, F.label.val]",
        "box.clear()",
        "F.SetLabel(grid()); assert F.label.Sum() == grid().Sum()",
        "box.clear(); F.SetLabel(grid()); assert F.label.Sum() == grid().Sum()"),
}


@pytest.mark.parametrize("limit", [None, 4000])
@pytest.mark.parametrize("case", NEAR_THE_LIMIT)
def test_a_step_near_the_recursion_limit_goes_through_whole_or_changes_nothing(case, limit):
    shared, each, step, done, refused = NEAR_THE_LIMIT[case]
    out = run(NEAR + f"""
if {limit}:
    sys.setrecursionlimit({limit})
{shared}
went = 0
for round in range(100):
    {each}
    if near(round % 10, lambda: {step}):
        went += 1
        {done}
    else:
        {refused}
    assert problems() == [], problems()
print(went)
""")
    assert int(out.split()[0]) > 0       # the step went through at some depth


# ---- Long chains ----------------------------------------------------------------------------------

def test_a_walk_along_a_linked_set_costs_the_same_per_step_whatever_its_length():
    out = run("""
visits = type(pyvek.Image().this)._registry_visits
def per_step(n, labeled):
    if labeled:
        S = pyvek.CreateLabeledSetFromCoord(np.arange(n, dtype=np.int32), np.arange(n, dtype=np.int32) % 3)
    else:
        S = pyvek.CreateSetFromList(list(range(n)))
    node, steps, total = S, 0, 0
    before = visits()
    while node is not None:
        total += node.elem              # a use of the node, held for the call
        node = node.next                # a view of a view
        steps += 1
    spent = visits() - before
    assert steps == n and total == n * (n - 1) // 2
    return spent / n
for labeled in (False, True):
    print(per_step(1000, labeled), per_step(100000, labeled))
""", timeout=600)
    for line in out.splitlines()[:-1]:
        few, many = map(float, line.split())
        assert abs(few - many) < 0.01, line


def test_a_chain_of_views_is_dropped_in_a_thread_with_a_small_stack():
    run("""
def walk_and_drop():
    S = pyvek.CreateSetFromList(list(range(100000)))
    node = S
    for _ in range(99999):
        node = node.next
    del S
    assert node.elem == 0 and node.next is None
    del node                            # the last view goes, and the chain with it
    gc.collect()
    done.append(True)
done = []
threading.stack_size(1 << 20)
t = threading.Thread(target=walk_and_drop)
t.start()
t.join()
assert done
""", timeout=600)


def test_a_view_read_deep_in_a_chain_goes_stale_with_the_node_it_was_read_through():
    run("""
S = pyvek.CreateSetFromList([5, 6, 7, 8])
deep = S.next.next.next
assert deep.elem == 5
rest = pyvek.RemoveSet(S)               # the head node goes: every view read through it is stale
stale(lambda: deep.elem)
stale(lambda: S.elem)
assert rest[0] == 8 and rest[1].AsNumPy().tolist() == [7, 6, 5]
""")


# ---- Records a collection releases, and deallocations the interpreter defers ---------------------

# Records that a reference cycle holds, read by the cycle's finalizers: each case makes `old`
# (statements), an object whose record goes with the cycle (a view of what a setter or a refill
# replaced, which the runtime's holder keeps; an owning object of a type with or without a class; a
# result over such a view), `use(x)` reading the record through such an object, and the value a read
# gives (None: use(old) before the cycle). The collector finalizes every object of the cycle before
# it clears any, in an order of its own: the finalizer reads the value whichever object comes first,
# and keeps the object, which stays usable with its values (and an owner releases its record once);
# only a record that its use handed to the library (`taken`) refuses afterwards.
FOREST = "F = pyvek.CreateImageForest(grid(), pyvek.Circular(1.0))", "F.label.FromNumPy(np.full((6, 8), 3, np.int32))"
MRELU = "pyvek.MReLU(pyvek.CreateMImageFromNumPy(np.full((2, 2, 1), {}, np.float32)), x, False).AsNumPy().sum()"
HELD_BY_A_CYCLE = {
    "label map a setter replaced": ((*FOREST, "old = F.label", "F.SetLabel(grid())"), "x.Sum()", None, False),
    "buffer a refill of another size replaced": (
        ("img = grid()", "old = img.val", "img.FromNumPy(np.zeros((10, 10), np.int32))"),
        "ints(x, 48)", None, False),
    "histogram bins a list replaced": (
        ("h = pyvek.CreateHist(2)", "h.FromList([1.5, 2.5])", "old = h.val", "h.FromList([0.0, 0.0, 0.0])"),
        MRELU.format(-2), None, False),
    "voxels an insertion moved": (
        ("va = pyvek.CreateVoxelArrayFromNumPy([[1, 2, 3]])", "old = va.val", "va.Insert(0, [4, 5, 6])"),
        "x.x + x.y + x.z", None, False),
    "reference data a data set replaced": (
        ("Z = pyvek.CreateDataSetFromNumPy(np.ones((2, 2), np.float32), None)", "Z.SetRefData([['a'], ['b']])",
         "old = Z.ref_data", "Z.SetRefData([['c', 'd'], ['e', 'f']])"), "int(x) != 0", None, False),
    "copy of a data set's feature-space parameters": (
        ("Z = pyvek.CreateDataSetFromNumPy(np.ones((2, 2), np.float32), None)", "old = Z.fsp"),
        "_pyvek.DataSet_fsp_set(Z, x) or 1", None, False),
    "weights of a Gabor filter": (("old = pyvek.GaborFilter(pyvek.Circular(1.0), 0.0, 0.25, 1, 1)",),
                                  MRELU.format(5), None, False),
    # The filter takes the tree over: the value comes from a tree of its own.
    "component tree": (("old = pyvek.CreateMaxTree(grid())",), "pyvek.AreaOpen(grid(), 2, x).Sum()",
                       "pyvek.AreaOpen(grid(), 2, pyvek.CreateMaxTree(grid())).Sum()", True),
    "image of its own": (("old = pyvek.CreateImage(4, 3, 1)", "pyvek.SetImage(old, 5)"), "x.Sum()", None, False),
    # The result refers to the replaced map: the map stays while the result does, whatever order the
    # collector finalizes them in.
    "a result over a replaced map": ((*FOREST, "label = F.label", "F.SetLabel(grid())",
                                      "old = pyvek.CreateImageForest(label, pyvek.Circular(1.0))", "del label"),
                                     "x.img.Sum()", None, False),
}


@pytest.mark.parametrize("case", HELD_BY_A_CYCLE)
def test_a_finalizer_of_a_cycle_reads_what_its_object_holds_and_keeps_it_usable(case):
    make, use, want, taken = HELD_BY_A_CYCLE[case]
    out = run(f"""
import ctypes
problems = type(pyvek.Image().this)._runtime_problems
poisoned = ctypes.CDLL(None).__asan_region_is_poisoned
poisoned.argtypes, poisoned.restype = [ctypes.c_void_p, ctypes.c_size_t], ctypes.c_void_p
def ints(p, n):
    assert not poisoned(int(p), n * 4), "the buffer reaches freed memory"
    return list((ctypes.c_int * n).from_address(int(p)))
make = {list(make)!r}
def use(x):
    return {use}
class Reader:
    def __del__(self):
        pool.append(self.old)
        seen.append(use(self.old))

# The collector runs the finalizers of a cycle in about the order the objects were made: the reader
# is made before each statement that makes the record's objects in turn, and after the last.
for at in range(len(make) + 1):
    for k, statement in enumerate(make):
        if k == at:
            r = Reader()
        exec(statement)
    if at == len(make):
        r = Reader()
    want = {want or "use(old)"}
    r.old, r.me, seen, pool = old, r, [], []
    del r, old
    gc.collect()
    junk = [grid() for _ in range(50)]
    assert seen == [want], (at, seen, want)
    x = pool.pop()
    if {taken}:
        stale(lambda: use(x))
    else:
        assert use(x) == want and "(stale)" not in repr(x if type(x).__name__ == "RecordPointer" else x.this)
    if type(x).__name__ != "RecordPointer" and x.this.own():
        getattr(_pyvek, "delete_" + type(x).__name__)(x)     # its owner still, and the only one
        stale(lambda: use(x))
    assert problems() == []
    del x
    gc.collect()
    print(at)
""")
    assert len(out.splitlines()) == len(make) + 2


# A change of a record by a finalizer that runs while the interpreter's trashcan defers the
# deallocation of a view of it: the view is dropped inside lists nested around the trashcan's depth,
# in front of an object whose __del__ makes the change. Each case makes the record `r`, the view and
# the change; the view's deallocation must not be undone (no registry entry, no weak reference hands
# the dead object out again). A view that a deferred list still holds is alive: the change may move
# it, or make it stale, and it stays usable as such.
DEFERRED = {
    "refill of another size": ("r = grid()", "r.val", "r.FromNumPy(np.zeros((10, 10), np.int32))"),
    "refill of the same size": ("r = grid()", "r.val", "r.FromNumPy(np.ones((6, 8), np.int32))"),
    "replaced label map": ("r = pyvek.CreateImageForest(grid(), pyvek.Circular(1.0))", "r.label",
                           "r.SetLabel(grid())"),
    "shared member assigned": ("r = pyvek.CreateImageForest(grid(), pyvek.Circular(1.0)); r.img = grid()", "r.img",
                               "r.img = grid()"),
    "histogram bins replaced": ("r = pyvek.CreateHist(4)", "r.val", "r.FromList([1.0, 2.0])"),
    "voxel inserted": ("r = pyvek.CreateVoxelArrayFromNumPy([[1, 2, 3]])", "r.val", "r.Insert(1, [4, 5, 6])"),
    "owner deleted": ("r = grid()", "r.val", "_pyvek.delete_Image(r)"),
}


@pytest.mark.parametrize("case", DEFERRED)
def test_a_finalizer_run_while_a_views_deallocation_waits_changes_the_record_safely(case):
    make, view, change = DEFERRED[case]
    run(f"""
import weakref
RecordPointer = type(pyvek.Image().this)
class Change:
    def __del__(self):
        {change}
        x = ref()
        if x is not None:             # a list that holds it waits in the trashcan
            saved.append(x)
def used(x):
    try:
        return int(x) != 0
    except ValueError as exc:
        return str(exc).startswith("stale reference") and "(stale)" in repr(x)
for depth in range(40, 61):
    {make}
    v = {view}
    ref = weakref.ref(v if type(v) is RecordPointer else v.this)
    v = v if type(v) is RecordPointer else v.this
    nest, saved = [v], []
    del v
    for _ in range(depth):
        nest = [nest]
    box = [Change(), nest]            # the lists go first (from the end), then the change
    del nest, box
    gc.collect()
    assert all(used(x) for x in saved) and RecordPointer._runtime_problems() == []
    del saved
    gc.collect()
""")


@pytest.mark.parametrize("case", DEFERRED)
def test_a_weak_reference_callback_of_a_collection_changes_the_record_a_view_in_the_cycle_reads(case):
    # The collector calls back the weak references to a cycle it found before it runs the cycle's
    # finalizers: the change meets a view that the cycle holds (and a finalizer then reads).
    make, view, change = DEFERRED[case]
    run(f"""
import weakref
RecordPointer = type(pyvek.Image().this)
def used(x):
    try:
        return int(x) != 0
    except ValueError as exc:
        return str(exc).startswith("stale reference") and "(stale)" in repr(x)
class Node:
    def __del__(self):
        saved.append(self.view)
        assert used(self.view)
def changed(_):
    {change}
for _ in range(3):
    {make}
    n, saved = Node(), []
    n.view, n.me = {view}, n
    n.view = n.view if type(n.view) is RecordPointer else n.view.this
    watch = weakref.ref(n, changed)
    del n
    gc.collect()
    assert len(saved) == 1 and used(saved[0]) and RecordPointer._runtime_problems() == []
    del saved
    gc.collect()
""")


def test_an_undo_history_whose_steps_replace_the_label_map_as_they_go():
    run("""
F = pyvek.CreateImageForest(grid(), pyvek.Circular(1.0))
class Guard:
    def __del__(self):
        F.SetLabel(grid())
class Step:
    def __init__(self, before):
        self.before, self.label, self.guard = before, F.label, Guard()
history = None
for _ in range(120):
    history = Step(history)
del history                       # each step drops the next one, far beyond the trashcan's depth
gc.collect()
for _ in range(200):              # a heap the double release corrupted fails in later work
    junk = [grid() for _ in range(10)]
pyvek.WaterGrayForest(F, grid())
assert F.label.n == 48 and type(F.this)._runtime_problems() == []
""")


def test_the_runtime_names_a_live_object_whose_record_was_freed_behind_its_back():
    out = run("""
import ctypes, os
problems = type(pyvek.Image().this)._runtime_problems
img = pyvek.CreateImageFromNumPy(np.arange(48, dtype=np.int32).reshape(6, 8), False)
values = img.val
F = pyvek.CreateImageForest(grid(), pyvek.Circular(1.0))
F.img, label = img, F.label
assert problems() == []
libc = ctypes.CDLL(None)
libc.free.argtypes = [ctypes.c_void_p]
libc.free(int(values))                  # what no entry of the module does
print(problems())
print("ok", flush=True)
os._exit(0)                             # the image's release would free its values again
""")
    found = eval(out.splitlines()[0])
    assert len(found) == 1 and re.fullmatch(r"a live object of 'int \*' at 0x[0-9a-f]+ points to a freed record",
                                            found[0]), found
