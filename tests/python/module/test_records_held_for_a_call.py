"""A record a call has taken stays alive until the call returns, whatever Python code runs
meanwhile: a later argument's `this` (a property, `__getattr__`) that deletes an earlier argument,
rebinds its `this` or lets another thread delete it; an array subclass's hook; a collection started
while the result is made. `delete_` of such a record waits for the call, which uses the record as
it took it; an entry that would hand a held record to the library refuses. Releasing a record costs
the same whatever the number of live records.

Each script runs in an interpreter of its own: without the hold, each of them read or wrote freed
memory."""
import pytest

from test_held_records import run

LATER = """
from hold_sweep import Later

class Lookup:
    # An argument whose `this`, looked up through __getattr__ the first time, runs act first.
    def __init__(self, value, act):
        self.value, self.act = value, act
    def __getattr__(self, name):
        if name != "this":
            raise AttributeError(name)
        act, self.act = self.act, None
        if act:
            act()
        return self.value.this

def in_thread(act):
    # act runs in another thread while this one waits for it.
    def run():
        act()
        done.set()
    done = threading.Event()
    threading.Thread(target=run).start()
    done.wait()

def fillers():
    return [grid() for _ in range(200)]
"""

# How a later argument lets go of the image given before it: (the kind of argument, what it runs,
# whether the image refuses further use afterwards).
LET_GO = {
    "delete": ("Later", "_pyvek.delete_Image(img)", True),
    "rebind": ("Later", "setattr(img, 'this', None)", False),
    "__getattr__": ("Lookup", "_pyvek.delete_Image(img)", True),
    "other thread": ("Later", "in_thread(lambda: _pyvek.delete_Image(img))", True),
    # A view of a forest's label map given first: its owner, the forest, goes.
    "owner of a view": ("Later", "_pyvek.delete_ImageForest(F)", False),
    # The image is taken over by a forest, which is then deleted: the forest holds it now.
    "taken over, then its taker deleted": ("Later", "(F.SetLabel(img), _pyvek.delete_ImageForest(F))", False),
}


@pytest.mark.parametrize("how", sorted(LET_GO))
def test_a_later_argument_that_lets_go_of_an_earlier_one_leaves_the_call_its_record(how):
    kind, act, stale = LET_GO[how]
    first = "F.label" if how == "owner of a view" else "img"
    run(LATER + f"""
K = pyvek.GaussianKernel2D(1.5, 1.0)
want = pyvek.LinearFilter(grid(), K).AsNumPy()
img = grid()
F = pyvek.CreateImageForest(grid(), pyvek.Circular(1.0))
F.label.FromNumPy(grid().AsNumPy())
out = pyvek.LinearFilter({first}, {kind}(K, lambda: {act}))
gc.collect()
junk = fillers()
assert (out.AsNumPy() == want).all()
if {stale}:
    stale(lambda: int(img.this))
del img, F
gc.collect()
""")


def test_a_member_setter_keeps_its_record_while_it_looks_the_value_up():
    # The node was written after it had been freed.
    run(LATER + """
S = pyvek.CreateSetFromList([1, 2])
tail = pyvek.CreateSetFromList([7])
S.next = Later(tail, lambda: _pyvek.delete_Set(S))
stale(lambda: S.elem)
stale(lambda: tail.elem)                 # lives through S, which is done with
L = pyvek.CreateLabeledSetFromCoord(np.array([1, 2], np.int32), np.array([1, 1], np.int32))
M = pyvek.CreateLabeledSetFromCoord(np.array([5], np.int32), np.array([2], np.int32))
L.next = Later(M, lambda: setattr(L, "this", None))
gc.collect()
junk = [pyvek.CreateSetFromList([-12345] * 3) for _ in range(100)]
""")


# The bodies that copy an array into native order before they write: an array of a subclass whose
# hook would delete the record is read as a plain array (the hook never runs).
SUBCLASS = {
    "Image.FromNumPy": ("image(np.zeros((4, 4)))", "hooked(np.arange(16).reshape(4, 4), '>i4')", "x.FromNumPy(a)",
                        "x.AsNumPy().ravel().tolist() == list(range(16))"),
    "Image.SetVoxelSizes": ("image(np.zeros((4, 4)))", "hooked([2.0, 3.0], '>f4')", "x.SetVoxelSizes(a)",
                            "x.GetVoxelSizes().tolist() == [2.0, 3.0]"),
    "DataSet.SetStatus": ("pyvek.CreateDataSetFromNumPy(np.ones((4, 2), np.float32), None)",
                          "hooked([1, 2, 1, 2], '>i4')", "x.SetStatus(a)", "x.GetStatus().tolist() == [1, 2, 1, 2]"),
    "Matrix.FromNumPy": ("pyvek.Matrix()", "hooked(np.arange(6).reshape(2, 3), '>f4')", "x.FromNumPy(a)",
                         "x.AsNumPy().tolist() == [[0, 1, 2], [3, 4, 5]]"),
    # A strided array is copied too.
    "DataSet.SetStatus, strided": ("pyvek.CreateDataSetFromNumPy(np.ones((4, 2), np.float32), None)",
                                   "hooked([[1, 0], [2, 0], [1, 0], [2, 0]], '<i4')[:, 0]", "x.SetStatus(a)",
                                   "x.GetStatus().tolist() == [1, 2, 1, 2]"),
}


@pytest.mark.parametrize("body", sorted(SUBCLASS))
def test_an_array_subclass_runs_no_hook_while_a_body_holds_its_record(body):
    make, array, call, check = SUBCLASS[body]
    klass = body.split(".")[0]
    run(f"""
class Hooked(np.ndarray):
    act = None
    def __array_finalize__(self, obj):
        act, Hooked.act = Hooked.act, None
        if act:
            act()

def hooked(values, dtype):
    return np.ascontiguousarray(values, dtype=dtype).view(Hooked)

x = {make}
a = {array}
Hooked.act = lambda: _pyvek.delete_{klass}(x)
{call}
assert Hooked.act is not None, "the hook ran"
assert {check}
""")


def test_a_masked_array_while_another_thread_deletes_the_matrix():
    # Copying the byte-swapped values lets the other thread in (numpy.ma's hook did, and NumPy may
    # release the interpreter lock while it copies): the delete waits for the call, or comes
    # first and the call refuses the deleted matrix.
    out = run("""
import sys
sys.setswitchinterval(1e-6)
src = np.arange(64 * 64, dtype=">f4").reshape(64, 64)
seen = set()
for _ in range(300):
    M = pyvek.Matrix()
    M.FromNumPy(np.zeros((64, 64), np.float32))
    go = threading.Event()
    def other():
        go.wait()
        _pyvek.delete_Matrix(M)
    t = threading.Thread(target=other)
    t.start()
    go.set()
    try:
        M.FromNumPy(np.ma.masked_array(src))
        seen.add("done")
    except ValueError as exc:
        assert str(exc).startswith("stale reference"), exc
        seen.add("refused")
    t.join()
    stale(lambda: int(M.this))
print(sorted(seen))
""", timeout=300)
    assert out.splitlines()[-2] in ("['done']", "['done', 'refused']", "['refused']")


@pytest.mark.parametrize("how", ["gc.callbacks", "a cycle's finalizer"])
def test_a_collection_while_the_result_is_made_cannot_release_its_arguments(how):
    # Every collection of the call is tried in turn: the k-th one deletes the image. The forest was
    # made over a freed image when the collection came between the call and the result's keeping it.
    act = {"gc.callbacks": "delete()",
           "a cycle's finalizer": "Cycle()"}[how]
    out = run(f"""
class Cycle:
    def __init__(self):
        self.me = self
    def __del__(self):
        delete()

def delete():
    try:
        _pyvek.delete_Image(img)
    except ValueError:
        pass

marker = image(np.arange(48).reshape(6, 8) % 5 == 0)
G = pyvek.CreateImageForest(grid(), pyvek.Circular(1.0))
pyvek.WaterGrayForest(G, marker)
want = G.label.AsNumPy()
outcomes = set()
for k in range(1, 16):
    img, A = grid(), pyvek.Circular(1.0)
    count = [0]
    def callback(phase, info):
        if phase == "start":
            count[0] += 1
            if count[0] == k:
                {act}
    gc.callbacks.append(callback)
    gc.set_threshold(1)
    try:
        F = pyvek.CreateImageForest(img, A)
    except ValueError as exc:
        assert str(exc).startswith("stale reference"), exc
        F = None
    finally:
        gc.set_threshold(700)
        gc.callbacks.remove(callback)
    outcomes.add("refused" if F is None else "made over a deleted image" if "(stale)" in repr(img.this) else "made")
    del img, A
    gc.collect()
    junk = [grid() for _ in range(100)]
    if F is not None:
        pyvek.WaterGrayForest(F, marker)
        assert (F.label.AsNumPy() == want).all() and F.img.n == 48
print(sorted(outcomes))
""")
    assert "made over a deleted image" in out.splitlines()[-2]


# An entry that would release a record, or hand it to the library, while another call holds it
# refuses: a later argument's `this` makes the call (its error is kept for the check).
HELD_ELSEWHERE = {
    # An output's starting value: RemoveSet releases the head node.
    "RemoveSet": ("S = pyvek.CreateSetFromList([1, 2, 3])", "pyvek.SetToImage(S, Later(grid(), act), 1)",
                  "pyvek.RemoveSet(S)", 1, "S.AsNumPy().tolist() == [3, 2, 1]"),
    # A call that reallocates a member of its argument: the forest's queue.
    "WaterGrayForest": ("F = pyvek.CreateImageForest(grid(), pyvek.Circular(1.0))",
                        "pyvek.WaterGrayForest(F, Later(grid(), act))", "pyvek.WaterGrayForest(F, grid())", 1,
                        "F.label.n == 48"),
    # A call that releases the robot's seeds.
    "ResetRobotSegmentation": ("bot = robot()", "bot.setMarkerRadius(Later(pyvek.Circular(2.0), act))",
                               "pyvek.ResetRobotSegmentation(bot)", 1, "sorted(bot.seeds.AsDict()) == [17, 40]"),
}


@pytest.mark.parametrize("entry", sorted(HELD_ELSEWHERE))
def test_a_record_another_call_holds_is_not_handed_to_the_library(tmp_path, entry):
    make, outer, inner, position, check = HELD_ELSEWHERE[entry]
    run(LATER + f"""
def robot():
    gt = np.zeros((16, 16), np.int32); gt[4:12, 4:12] = 255
    pyvek.WriteImageByExt(image(np.where(gt > 0, 180, 20)), {str(tmp_path / "o.pgm")!r})
    pyvek.WriteImageByExt(image(gt), {str(tmp_path / "g.pgm")!r})
    bot = pyvek.CreateRobot({str(tmp_path / "o.pgm")!r}, {str(tmp_path / "g.pgm")!r}, 3, 0.9)
    bot.setSeeds(pyvek.CreateLabeledSetFromCoord(np.array([17, 40], np.int32), np.array([1, 2], np.int32)))
    return bot

{make}
errors = []
def act():
    try:
        {inner}
    except ValueError as exc:
        errors.append(str(exc))
{outer}
assert errors and re.fullmatch(r"in method '{entry}', argument {position}: the record is held by a call in progress "
                               r"\\(.*\\): it cannot be released or handed over now", errors[0]), errors
assert {check}
{inner}                                  # once the call is over, it goes through
""")


def test_a_release_visits_as_many_registry_entries_whatever_the_number_of_live_records():
    out = run("""
visits = type(pyvek.Image().this)._registry_visits
def cost(live, make):
    records = [pyvek.Image() for _ in range(live)]
    x, keep = make()
    before = visits()
    getattr(_pyvek, "delete_" + type(x).__name__)(x)
    spent = visits() - before
    del records, x, keep
    gc.collect()
    return spent
MAKERS = {
    "alone": lambda: (grid(), None),
    # A record a forest refers to: its release waits for the forest.
    "kept": lambda: (lambda img: (img, pyvek.CreateImageForest(img, pyvek.Circular(1.0))))(grid()),
    # A forest whose views are around.
    "viewed": lambda: (lambda F: (F, [F.label, F.pred, F.GetRoot()]))(pyvek.CreateImageForest(grid(), pyvek.Circular(1.0))),
}
for name, make in MAKERS.items():
    print(name, cost(1000, make), cost(100000, make))
""", timeout=600)
    for line in out.splitlines()[:-1]:
        name, few, many = line.split()
        assert int(few) == int(many), line
