"""One ownership graph: a record stays while any proxy, view, kept result or call in progress can
reach it, whatever goes last and in whatever order; a `this` made on the spot works as a stored one;
what Python code raises while an argument is read reaches the caller unchanged; and a chain of views
as long as a linked set costs the same per step and goes without recursion.

Each script runs in an interpreter of its own, under the sanitizer with the interpreter's objects
allocated by malloc: a freed record or proxy read anywhere ends it with a report."""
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
