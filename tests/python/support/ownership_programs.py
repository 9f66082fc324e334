"""Random programs over the module's records, each run twice and compared: the ownership sweep.

A program (Generator) is a sequence of operations over records of a dozen classes (images and their
float and multiband forms, adjacency relations, kernels, image forests, image graphs, data sets,
complete graphs, matrices, linked and labelled sets, histograms, voxel arrays, typed arrays, and
records without a class that entries hand out owned): make records, read views and views of views
(members, `.next` walks, buffer pointers), build results over views (entries that keep their
arguments), call entries on what is there, assign members, delete records
(`_pyvek.delete_<Class>`), drop references (also on a thread with a small stack), rebind `this`,
collect, wrap records in objects whose `this` is computed (a property or `__getattr__` that makes a
view on the spot or a fresh record) and give those to entries. Objects are dropped together with
code that runs while they go: in a reference cycle, a `__del__` that reads, keeps and rebinds them
while the collector finalizes the cycle, or a weak reference's callback; nested about as deep as
the interpreter's trashcan defers deallocations (or far deeper, each level holding a view read
anew), a `__del__` that changes the record they viewed. Entries take lists that an item changes
while they read it (a data set's `this`, a number's conversion); loops assign members and give
outputs starting values, and what the process holds must stay bounded. Owned members are assigned
and the record read through library calls that follow the pointers it keeps into the member's
value; shared members are assigned through views (of the record, of the value), then the value and
the holder the assignment went through are dropped and the record read through another object. Any
of these steps may run a few frames under the recursion limit (the default or a raised one), as in
a program that recursed until the interpreter refused and carried on. After every step, the
runtime's own invariants must hold (check()).

The program is written as plain Python (render()): a function `program()` that the script runs
twice. The first run leaves out the deletes and the drops, gives each computed `this` as the record
it leads to, looked up where the argument is given, runs the code of a drop where the drop would be
and gives entries lists their items do not change: it records what each read gives. The second run
is the program itself: every read must give what the first one did (a read of a record taken over
by one that a call released may raise the stale-reference ValueError instead, and an entry given a
list that changes under it may refuse it), a use of a deleted object or of a view read through one
must raise the stale-reference ValueError, and the documented refusals must raise what they
document; a finalizer reads every record that no call released, and what it keeps stays usable. A
step the interpreter refuses near its recursion limit (RecursionError) must have changed nothing:
it runs again where there is room. A model of
the records and their pointers (Model) decides which of these each operation expects, from the
module's rules (python/DEVELOPERS.md, Lifetime of proxies): nothing else may happen, neither a
sanitizer report, a signal, an exception the program does not expect, nor a wrong value.

Programs run in forked children of a few worker interpreters (Pool); a failing one is reported as
its script, which runs as it is in a fresh interpreter (with the sanitizer runtime preloaded and
PYTHONMALLOC=malloc, as the sweep runs it). minimise() shortens a failing program to the operations
its failure needs. `python ownership_programs.py --seconds N` runs programs of new seeds for N
seconds (`make test-ownership`).
"""
import argparse
import ast
import json
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback

# ---- The script around a program ---------------------------------------------------------------

PRELUDE = r'''import ctypes, gc, os, re, shutil, sys, tempfile, threading, weakref
import numpy as np
import _pyvek, pyvek

DELETING = False    # the first run leaves out the deletes and drops, and looks computed `this` up at once
WANT = {}           # what each read gave in the first run
STALE = "the stale-reference error"   # what a read that may go stale gave when it did (by identity)


class Mismatch(AssertionError):
    pass


def plain(value):
    if isinstance(value, np.ndarray):
        return plain(value.tolist())
    if isinstance(value, np.generic):
        return plain(value.item())
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dict):
        return sorted([plain(k), plain(v)] for k, v in value.items())
    if isinstance(value, float) and value != value:
        return "nan"
    assert value is None or isinstance(value, (bool, int, float, str)), f"a read gave {type(value).__name__}"
    return value


def see(k, read, maybe=False, raises=()):
    """Read k gives what it gave in the first run; when maybe, it may raise the stale-reference
    error instead (an object taken over by one that an entry released may go with it, deletes or
    not), and a read stale in the first run must be stale in the second, which only adds deletes.
    In the second run, a read may also raise an error of `raises` (a refusal of what only the second
    run does: a list changed while an entry reads it)."""
    try:
        got = plain(read())
    except RecursionError:
        raise  # the interpreter refused the read near its recursion limit: near() reads again
    except Exception as exc:
        if DELETING and isinstance(exc, raises):
            return
        if not (maybe and isinstance(exc, ValueError) and str(exc).startswith("stale reference")):
            raise
        got = STALE
    if not DELETING:
        WANT[k] = got
    elif got != WANT[k] and not (maybe and got is STALE):
        raise Mismatch(f"read {k} gives {got!r}; without the deletes it gave {WANT[k]!r}")


def stale(use):
    """The use raises the stale-reference ValueError (the object or the one it was read through was deleted)."""
    try:
        use()
    except RecursionError:
        raise
    except ValueError as exc:
        if str(exc).startswith("stale reference"):
            return
        raise AssertionError(f"expected the stale-reference ValueError, got ValueError: {exc}") from exc
    except Exception as exc:
        raise AssertionError(f"expected the stale-reference ValueError, got {type(exc).__name__}: {exc}") from exc
    raise AssertionError("expected the stale-reference ValueError, the use went through")


def refused(kind, pattern, use):
    """The use raises the documented error `kind` (or one of the kinds) whose message matches `pattern`."""
    name = " or ".join(k.__name__ for k in kind) if isinstance(kind, tuple) else kind.__name__
    try:
        use()
    except kind as exc:
        if re.search(pattern, str(exc)):
            return
        raise AssertionError(f"expected {name} matching {pattern!r}, got: {exc}") from exc
    except RecursionError:
        raise
    except BaseException as exc:
        raise AssertionError(f"expected {name} matching {pattern!r}, got {type(exc).__name__}: {exc}") from exc
    raise AssertionError(f"expected {name} matching {pattern!r}, the use went through")


def attempt(kind, pattern, use):
    """The use goes through, or raises the documented error `kind` whose message matches `pattern`."""
    try:
        use()
    except kind as exc:
        if not re.search(pattern, str(exc)):
            raise AssertionError(f"expected {kind.__name__} matching {pattern!r}, got: {exc}") from exc


class Lazy:
    """An argument whose `this` is computed on every lookup."""

    def __init__(self, make):
        self._make = make

    @property
    def this(self):
        return self._make()

    def stored(self):
        return self._make()


class Via:
    """An argument that hands every attribute, `this` included, over to the object make() gives."""

    def __init__(self, make):
        self._make = make

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return getattr(self._make(), name)

    def stored(self):
        return self._make()


class Later:
    """An argument whose `this`, on its first lookup in the second run, first deletes `victim`."""

    def __init__(self, value, victim, destructor):
        self._value, self._victim, self._destructor = value, victim, destructor

    @property
    def this(self):
        if DELETING and self._victim is not None:
            self._destructor(self._victim)
            self._victim = None  # only once it is deleted: a call refused before runs again
        return self._value.this


def use(arg):
    """The argument as the second run gives it; the first gives the record it leads to now."""
    return arg if DELETING else arg.stored()


class Boom(Exception):
    pass


def boom():
    raise Boom("raised while `this` was read")


def recurse():
    return Lazy(recurse).this


def walk(s, k):
    for _ in range(k):
        s = s.next
    return s


def drop_in_thread(box):
    """Drops what box holds on a thread with a small stack."""
    old = threading.stack_size(STACK)
    try:
        t = threading.Thread(target=box.clear)
        t.start()
    finally:
        threading.stack_size(old)
    t.join()


STACK = 64 << 10


def near(under, limit, step):
    """What step() gives, run `under` frames above the deepest frame the interpreter allows (with
    the recursion limit raised to `limit` meanwhile, when one is given), as in a program that
    recursed until the interpreter refused and carried on. The interpreter may refuse the step there
    too (RecursionError), which must then have changed nothing: the step runs again where there is
    room."""
    old = sys.getrecursionlimit()
    if limit:
        sys.setrecursionlimit(limit)
    try:
        got = _down([under], step)
    finally:
        sys.setrecursionlimit(old)
    if got:
        return got[0]
    check()
    return step()


def _down(left, step):
    """(what step() gave) from the frame left[0] frames above the deepest one, or () when the
    interpreter refused it there."""
    try:
        got = _down(left, step)
    except RecursionError:
        got = None
    if got is not None:
        return got
    if left[0]:
        left[0] -= 1
        return None
    try:
        return (step(),)
    except RecursionError:
        return ()


_poisoned = getattr(ctypes.CDLL(None), "__asan_region_is_poisoned", None)
if _poisoned is not None:
    _poisoned.argtypes, _poisoned.restype = [ctypes.c_void_p, ctypes.c_size_t], ctypes.c_void_p


def peek(p, n, kind):
    """The n elements at a buffer pointer (after the sanitizer says they are all allocated)."""
    ctype = {"i": ctypes.c_int, "f": ctypes.c_float, "d": ctypes.c_double}[kind]
    address = int(p)
    try:
        poisoned = _poisoned is not None and n and _poisoned(address, n * ctypes.sizeof(ctype))
    except ctypes.ArgumentError as exc:
        # ctypes reports the interpreter's refusal near the recursion limit as its own error.
        if "RecursionError" in str(exc):
            raise RecursionError(str(exc)) from exc
        raise
    if poisoned:
        raise AssertionError(f"the buffer at {address:#x} ({n} elements) reaches freed or unallocated memory")
    return list((ctype * n).from_address(address))


def grid(s, h=6, w=8):
    return np.ascontiguousarray((np.arange(h * w, dtype=np.int32).reshape(h, w) * (2 * s + 1) + s) % 7)


def fgrid(s, h=6, w=8):
    return (grid(s, h, w) * 0.5).astype(np.float32)


def bands(s, h=6, w=8, m=3):
    return ((np.arange(h * w * m).reshape(h, w, m) * (s + 1)) % 11).astype(np.float32)


def table(s, rows, cols, dtype=np.float32):
    return ((np.arange(rows * cols).reshape(rows, cols) * (s + 2)) % 13).astype(dtype)


def dataset(s, n=6, d=2):
    Z = pyvek.CreateDataSetFromNumPy(table(s, n, d), np.arange(n, dtype=np.int32) % 2 + 1)
    Z.SetStatus(np.full(n, pyvek.VEK_TRAIN, np.int32))
    return Z


def matrix(s, rows=3, cols=4):
    M = pyvek.Matrix()
    M.FromNumPy(table(s, rows, cols))
    return M


def hist(s, n=4):
    H = pyvek.CreateHist(n)
    H.FromNumPy(table(s, 1, n).ravel())
    return H


def voxels(s, n=3):
    return np.array([[(i * 3 + s) % 8, (i + s) % 6, 0] for i in range(n)], np.int32)


def floats(n, fill):
    return pyvek.CreateFloatArrayFromNumPy(np.full(n, fill, np.float32)).val


class Disagree(AssertionError):
    pass


def follows(x):
    """The values of x's member `data`, after library calls that read the record through the
    pointers it keeps into that matrix (a multiband image's bands, a data set's samples) read the
    same values."""
    values = x.data.AsNumPy()
    if isinstance(x, pyvek.MImage):
        assert x.zsize == 1
        again = pyvek.CreateMImageFromNumPy(values.reshape(x.ysize, x.xsize, x.m))
        got = [pyvek.MImageToImage(x, 255, b).AsNumPy().tolist() for b in range(x.m)] + [x.AsNumPy().ravel().tolist()]
        want = [pyvek.MImageToImage(again, 255, b).AsNumPy().tolist() for b in range(x.m)] + [values.ravel().tolist()]
    else:
        got, want = pyvek.CopyDataSet(x, True).GetData().tolist(), values.tolist()
    if got != want:
        raise Disagree(f"the library reads other values through a {type(x).__name__} than its member data holds")
    return values


def maps(F):
    """The sums of a forest's maps (None for a map it does not hold)."""
    return [None if m is None else m.Sum() for m in (F.pathval, F.label, F.root, F.pred, F.marker)]


# One file for every program (the writer replaces it whole, so that programs running at once read
# it whole).
PNG = os.path.join(tempfile.gettempdir(), "vek-ownership-program.png")
pyvek.WriteImageByExt(pyvek.CreateImageFromNumPy(grid(0), False), PNG)


def frame(s, h, w):
    return pyvek.CreateImageFromNumPy(grid(s, h, w), False)


def labelled(s, h, w):
    F = pyvek.CreateImageForest(frame(s, h, w), pyvek.Circular(1.0))
    F.label.FromNumPy(grid(s + 1, h, w))
    return F


class Alternating:
    """Two records whose members a loop assigns to a shared member in turn (read(source) is the
    value), while the loop keeps one view the whole time: of the first value, or (`through`) the one
    read through the holder after the first assignment; every few steps the kept view is read."""

    def __init__(self, make, read, look, through):
        self.sources = [make(1), make(2)]
        self.read, self.look, self.through = read, look, through
        self.kept = self.want = None

    def step(self, i, holder, member):
        setattr(holder, member, self.read(self.sources[i % 2]))
        if self.kept is None:
            self.kept = getattr(holder, member) if self.through else self.read(self.sources[0])
            self.want = self.look(self.kept)
        elif i % 16 == 0:
            assert self.look(self.kept) == self.want, "the kept view reads other values"


def floats_at(view, n):
    return list((ctypes.c_float * n).from_address(int(view)))


# ---- The runtime's own invariants

RP = type(pyvek.Circular(1.0).this)
PROBLEMS = getattr(RP, "_runtime_problems", None)   # the runtime's report on itself, where it has one
_owned = getattr(ctypes.CDLL(None), "__sanitizer_get_ownership", None)
if _owned is not None:
    _owned.argtypes, _owned.restype = [ctypes.c_void_p], ctypes.c_int


def check(*objects):
    """After a step: no object of the program that is not stale leads to freed memory (the sanitizer
    tells; the program's own objects, listed by the runtime or not), and the runtime finds nothing
    wrong with itself."""
    for o in objects if _poisoned is not None else ():
        rp = o if isinstance(o, RP) else getattr(o, "this", None)
        if not isinstance(rp, RP):
            continue
        try:
            address = int(rp)
        except ValueError:
            continue  # stale: it says so
        # A freed block is poisoned and no longer owned; a live block of no bytes is poisoned too.
        if address and _poisoned(address, 1) and not _owned(address):
            raise AssertionError(f"{rp!r} is not stale, and its record was freed")
    if PROBLEMS is not None:
        problems = PROBLEMS()
        assert not problems, f"the runtime reports: {problems}"


# ---- Drops that run Python code while the objects go

FAULTS = []   # what a body raised where nothing could catch it (a finalizer): settle() raises it
RAN = set()   # the steps whose body ran
KEPT = {}     # what a body kept of the objects it was dropped with
WEAK = []     # weak references whose callbacks run a body (kept, so that they do)


class Final:
    """The body of program step k, run once: the first run calls it where it would drop the
    objects, the second when dropping them finalizes them."""

    def __init__(self, k, body):
        self.k, self.body = k, body

    def __call__(self, *_):
        body, self.body = self.body, None
        if body is None:
            return
        RAN.add(self.k)
        try:
            body()
        except BaseException as exc:  # noqa: BLE001  (a finalizer's exception reaches no one)
            FAULTS.append(exc)


class Guard:
    def __init__(self, final):
        self.final = final

    def __del__(self):
        self.final()


class Drop:
    """Objects dropped together with a body: in a reference cycle that the collector finalizes, the
    body run by the cycle's own __del__ ('del'), or by the callback of a weak reference to the cycle
    ('weak') or to the first object's record pointer ('weakthis'); or, in no cycle, nested `depth`
    lists deep with a guard whose __del__ runs the body, first or last among them ('deep'), every
    level holding what fresh() gives as well (a history of views, say)."""

    def __init__(self, how, k, body, objects, depth=0, fresh=None, first=False):
        self.how, self.final = how, Final(k, body)
        if how == "deep":
            guard = Guard(self.final)
            box = [guard] + objects if first else objects + [guard]
            for _ in range(depth):
                box = [box] if fresh is None else [box, fresh()]
            self.box = box
            return
        self.box, self.me = objects, self
        if how == "weak":
            WEAK.append(weakref.ref(self, self.final))
        elif how == "weakthis":
            anchor = objects[0]
            WEAK.append(weakref.ref(anchor if isinstance(anchor, RP) else anchor.this, self.final))

    def __del__(self):
        if self.how == "del":
            self.final()


def settle(k, late=None):
    """In the second run, right after a drop: the body of step k ran (or runs now, late, when what it
    waits for did not go), and nothing in it failed."""
    if late is not None and k not in RAN:
        late()
    if FAULTS:
        raise FAULTS.pop(0)
    assert k in RAN, f"dropping the objects of step {k} did not run its body"


# ---- Lists whose items run Python code

MUTATIONS = {
    "clear": lambda L: L.clear(),
    "shorten": lambda L: L.__delitem__(slice(len(L) // 2, None)),
    "pop": lambda L: L.pop(),
    "append": lambda L: L.append(None),
    "reverse": lambda L: L.reverse(),
    "replace": lambda L: L.__setitem__(-1, dataset(9)),
}


class Mutating:
    """A list's item whose `this` changes the list first."""

    def __init__(self, items, value, how):
        self._items, self._value, self._how = items, value, how

    @property
    def this(self):
        MUTATIONS[self._how](self._items)
        return self._value.this


def listing(items, k, how):
    """[None, *items] (an int stands for a fresh data set that only the list holds) as an entry gets
    it: in the second run, item k is an object whose `this` changes the list first."""
    out = [None] + [dataset(z) if isinstance(z, int) else z for z in items]
    if DELETING:
        out[k] = Mutating(out, out[k], how)
    return out


_scratch = []


def scratch():
    """A new directory of the program's own (removed when the program ends well)."""
    if not _scratch:
        _scratch.append(tempfile.mkdtemp(prefix="vek-ownership-"))
    return tempfile.mkdtemp(dir=_scratch[0])


def written(items, k, how):
    """The files WriteSupervoxelDataSets writes of the listed data sets."""
    out = scratch()
    pyvek.WriteSupervoxelDataSets(listing(items, k, how), len(items), out)
    return sorted(os.listdir(out))


_train = []


def built(items, k, how):
    """The reference data BuildRefDataSupervoxelDataSets gives the listed data sets of the program
    (of six samples: five training images and the test's)."""
    if not _train:
        folder = scratch()
        for i in range(5):
            pyvek.WriteImageByExt(frame(i, 4, 5), os.path.join(folder, f"00000{i + 1}_0001.png"))
        _train.append(pyvek.LoadFileSetFromDirBySuffix(folder, ".png", 1))
    pyvek.BuildRefDataSupervoxelDataSets(listing(items, k, how), len(items), "test.png", "svoxels.png", _train[0])
    return [[[os.path.basename(c) for c in row] for row in z.GetRefData()] for z in items if not isinstance(z, int)]


class Number:
    """A number that only the list holds, converted by the entry that reads the list (its
    `__index__`); item k of the list first changes the list, which drops the others."""

    def __init__(self, items, value, how=None):
        self._items, self._value, self._how = items, value, how

    def __index__(self):
        if self._how is not None:
            MUTATIONS[self._how](self._items)
        return self._value


def numbered(kind, values, k, how):
    """What an entry that reads a list of numbers makes of `values`: a set (CreateSetFromList), a
    histogram's bins (Hist.FromList) or a voxel array with a voxel inserted (VoxelArray.Insert). In
    the second run, each item is a Number, and item k changes the list when it is converted."""
    items = list(values)
    if DELETING:
        items[:] = [Number(items, v, how if i == k else None) for i, v in enumerate(values)]
    if kind == "set":
        return pyvek.CreateSetFromList(items).AsNumPy().tolist()
    if kind == "bins":
        H = pyvek.CreateHist(len(values))
        H.FromList(items)
        return H.AsList()
    V = pyvek.CreateVoxelArrayFromNumPy(voxels(0))
    V.Insert(1, items)
    return V.AsList()


LISTED = (TypeError, IndexError, ValueError, RuntimeError)   # what a call given a list it changes may raise


# ---- Memory bounds

_allocated = getattr(ctypes.CDLL(None), "__sanitizer_get_current_allocated_bytes", None)
if _allocated is not None:
    _allocated.restype = ctypes.c_size_t


def allocated():
    """The bytes the process holds: the sanitizer's count of allocated bytes (freed blocks waiting
    in its quarantine left out), or the resident memory."""
    if _allocated is not None:
        return _allocated()
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


BOUND = 16 << 10   # what a loop's window of steps may keep (a leak keeps several times that)
WINDOW = 64


def bounded(what, step):
    """The loop of step(i) (`what` it does) keeps what it holds bounded: after a window to warm up,
    one of the next two windows of steps grows what the process holds by less than BOUND bytes (a
    table the interpreter grows once may take one of them)."""
    i = 0
    grown = []
    for w in range(3):
        gc.collect(1)
        before = allocated()
        for _ in range(WINDOW):
            step(i)
            i += 1
        gc.collect(1)
        grown.append(allocated() - before)
    assert min(grown[1:]) < BOUND, f"{what}: {WINDOW} steps keep {min(grown[1:])} more bytes (windows: {grown})"


# What the interpreter holds so far (the modules, the prelude) is never garbage: the collector
# leaves it out from now on, so that a collection costs what the program's own objects do.
gc.freeze()
'''

EPILOGUE = r'''

program()
DELETING = True
RAN.clear()
program()
gc.collect()
if FAULTS:
    raise FAULTS[0]
if _scratch:
    shutil.rmtree(_scratch[0], ignore_errors=True)
print("ok")
'''


# ---- The model ---------------------------------------------------------------------------------

class Rec:
    """A record of the library, as far as the program relies on it: its class, sizes and members."""

    def __init__(self, cls, **info):
        self.cls = cls
        self.info = info
        self.held = False  # a member of another record, kept by one, or taken over: its size stays


class Ptr:
    """A RecordPointer: the record it leads to, how it came (owner, view of parent, taken over by
    parent) and whether it is live, stale, or stale or live (maybe)."""

    def __init__(self, rec, kind, parent=None, block=False):
        self.rec, self.kind, self.parent = rec, kind, parent
        self.block = block  # a buffer of the record (or a record of no class), not the record
        self.state = "live"
        self.kept = False  # given to an entry whose result keeps it
        self.children = []
        if parent is not None:
            parent.children.append(self)


class Proxy:
    """A Python object of the program: a class's proxy (its `this` a Ptr), a buffer pointer (a Ptr
    itself), or a wrapper whose `this` is computed."""

    def __init__(self, cls, ptr=None, buffer=None, wrap=None, length=None):
        self.cls, self.ptr, self.buffer, self.wrap = cls, ptr, buffer, wrap
        self.length = length  # a buffer's element count

    def state(self):
        if self.wrap is not None:
            return worst(p.state() for p in self.wrap["over"])
        return self.ptr.state


def worst(states):
    states = list(states)
    return "stale" if "stale" in states else "maybe" if "maybe" in states else "live"


def make_stale(ptr, state="stale"):
    """A pointer goes stale: the views read through it follow, and what it took over may."""
    order = {"live": 0, "maybe": 1, "stale": 2}
    todo = [(ptr, state)]
    while todo:
        ptr, state = todo.pop()
        if order[state] > order[ptr.state]:
            ptr.state = state
        todo += [(child, state if child.kind == "view" else "maybe") for child in ptr.children]


def through(ptr, ancestor):
    """Whether ptr was read or taken through ancestor."""
    while ptr is not None:
        if ptr is ancestor:
            return True
        ptr = ptr.parent
    return False


def top(ptr):
    """The pointer at the top of ptr's chain: an owner, or a holder of a record let go of."""
    while ptr.parent is not None:
        ptr = ptr.parent
    return ptr


def pointers(m, names=None):
    """The pointers that the variables (all, or those named) lead to and live through."""
    seen = {}
    for name, p in m.vars.items():
        if names is not None and name not in names:
            continue
        for proxy in ([p] if p.wrap is None else p.wrap["over"]):
            ptr = proxy.ptr
            while ptr is not None and id(ptr) not in seen:
                seen[id(ptr)] = ptr
                ptr = ptr.parent
    return list(seen.values())


def retire(m, rec, block=False):
    """What held the record (with block, its buffer) let go of it: the views of it that are not
    stale live through a holder from then on, which keeps it for them alone."""
    holder = None
    for ptr in pointers(m):
        if ptr.kind not in ("view", "taken") or ptr.rec is not rec or ptr.block != block or ptr.state == "stale":
            continue
        if top(ptr).kind == "holder":
            continue  # a view of a buffer let go of before: it stays with its holder
        holder = holder or Ptr(rec, "holder")
        ptr.parent.children.remove(ptr)
        ptr.parent = holder
        holder.children.append(ptr)


def take(ptr, taker):
    """A record taken over: its pointer lives through the taker's from then on, unless the taker
    lives through it already (the chain must not loop): then it lives through nothing, and owns
    nothing either."""
    ptr.kind = "taken"
    if through(taker, ptr):
        return
    ptr.parent = taker
    taker.children.append(ptr)


def chain(rec):
    """The records of a linked set from rec on."""
    out = []
    while rec is not None:
        out.append(rec)
        rec = rec.info["next"]
    return out


def new_chain(cls, n):
    head = None
    for _ in range(n):
        head = Rec(cls, next=head)
    return head


# Fixed sizes of the records the programs make.
IMAGE = (6, 8)
SMALL = (4, 5)
RADIUS_N = {"1.0": 5, "1.5": 9, "2.0": 13}


class Model:
    """The program's state while it is written (or written again, shorter): the variables, their
    proxies and records; emits the script's lines."""

    def __init__(self):
        self.vars = {}
        self.lines = []
        self.reads = 0
        self.ops = 0
        self.makers = range(len(MAKERS))  # the constructors a program draws from
        self.long_sets = 0.1  # how often a linked set it makes is long

    # -- emitting
    def emit(self, text, test_only=False):
        self.lines.append(("if DELETING: " if test_only else "") + text)

    def see(self, expr, maybe=False, raises=None):
        self.reads += 1
        self.emit(f"see({self.reads}, lambda: {expr}{', maybe=True' if maybe else ''}"
                  f"{f', raises={raises}' if raises else ''})")

    def checkpoint(self):
        """A check of the runtime's own invariants over every object of the program."""
        self.emit(f"check({', '.join(n for n, p in self.vars.items() if p.wrap is None)})")

    def refused(self, kind, pattern, expr):
        self.emit(f"refused({kind}, {pattern!r}, lambda: {expr})")

    # -- variables
    def bind(self, name, proxy):
        self.vars[name] = proxy

    def live(self, cls=None, kinds=None):
        """Names of live variables (of a class, with pointers of the given kinds)."""
        out = []
        for name, p in self.vars.items():
            if p.state() != "live" or (cls is not None and p.cls != cls):
                continue
            if kinds is not None and (p.wrap is not None or p.ptr.kind not in kinds):
                continue
            out.append(name)
        return out

    def gate(self, args, expr, observe=False):
        """Whether an operation over the variables `args` goes on as written: False when one of
        them is gone (the operation is left out), or stale (the operation becomes a use that must
        raise the stale-reference error in the second run), or stale or live (a read then accepts
        either; anything else is left out)."""
        proxies = [self.vars.get(a) for a in args]
        if any(p is None for p in proxies):
            return False
        state = worst(p.state() for p in proxies)
        if state == "stale":
            self.emit(f"stale(lambda: {expr})", test_only=True)
            return False
        if state == "maybe":
            if observe:
                self.see(expr, maybe=True)
            return False
        return True


# ---- What each class offers --------------------------------------------------------------------

# Reads of a record of each class: Python expressions over {x} (and the record's sizes).
READS = {
    "Image": ["{x}.Sum()", "{x}.n", "{x}[{p}]", "pyvek.MaximumValue({x})", "{x}.AsNumPy().tolist()"],
    "FImage": ["{x}.AsNumPy().tolist()", "pyvek.FMaximumValue({x})", "{x}.n"],
    "MImage": ["{x}.AsNumPy().sum()", "[{x}.n, {x}.m]", "pyvek.MImageToImage({x}, 255, 0).Sum()", "follows({x})"],
    "AdjRel": ["{x}.n", "[{x}[i] for i in range({x}.n)]"],
    "Kernel": ["{x}.A.n", "peek({x}.weight, {x}.A.n, 'f')"],
    "MKernel": ["[{x}.A.n, {x}.nbands]"],
    "ImageForest": ["maps({x})", "{x}.img.Sum()", "{x}.A.n"],
    "IGraph": ["[{x}.nnodes, {x}.index.Sum()]", "pyvek.IGraphPathValue({x}).Sum()"],
    "DataSet": ["{x}.GetData().tolist()", "[{x}.nsamples, {x}.nfeats]", "{x}.GetTrueLabels().tolist()"],
    "CplGraph": ["{x}.nnodes", "{x}.Z.nsamples"],
    "MST": ["[{x}.nnodes, {x}.Z.nsamples]"],
    "Matrix": ["{x}.AsNumPy().tolist()", "[{x}.nrows, {x}.ncols]"],
    "Sample": ["[{x}.truelabel, {x}.label]"],
    "Set": ["{x}.AsNumPy().tolist()", "{x}.elem", "pyvek.SetToArray({x}).AsNumPy().tolist()"],
    "LabeledSet": ["{x}.AsDict()", "[{x}.elem, {x}.label]"],
    "Hist": ["{x}.AsList()", "pyvek.HistMode({x}, False)"],
    "VoxelArray": ["{x}.AsList()", "len({x})"],
    "IntArray": ["{x}.AsNumPy().tolist()", "{x}.n"],
}

# Buffer pointers read from a record {x}, and records without a class that an entry hands out
# owned: (class, expression, element kind ('s': a record's fields, read as ints), the count of
# elements as an expression over {x}, whether it is owned, the count from the record's info).
BUFFERS = [
    ("Image", "{x}.val", "i", "{x}.n", False, lambda r: r.info["shape"][0] * r.info["shape"][1]),
    ("Matrix", "{x}.val", "f", "{x}.n", False, lambda r: r.info["shape"][0] * r.info["shape"][1]),
    ("Hist", "{x}.val", "f", "{x}.nbins", False, lambda r: r.info["n"]),
    ("IntArray", "{x}.val", "i", "{x}.n", False, lambda r: r.info["n"]),
    ("AdjRel", "{x}.dx", "i", "{x}.n", False, lambda r: r.info["n"]),
    ("Kernel", "{x}.weight", "f", "{x}.A.n", False, lambda r: r.info["A"].info["n"]),
    ("AdjRel", "pyvek.GaborFilter({x}, 0.0, 0.25, 1, 1)", "f", "{x}.n", True, lambda r: r.info["n"]),
    ("DataSet", "{x}.fsp", "s", "5", True, lambda r: None),
]

# Member views: class -> (member, class of the view, how the record holds it).
VIEWS = {
    "ImageForest": [("label", "Image", "map"), ("pathval", "Image", "map"), ("root", "Image", "map"),
                    ("pred", "Image", "map"), ("marker", "Image", "map"), ("img", "Image", "img"),
                    ("A", "AdjRel", "A"), ("GetLabel()", "Image", "label"), ("GetPathval()", "Image", "pathval")],
    "Kernel": [("A", "AdjRel", "A")],
    "MKernel": [("A", "AdjRel", "A")],
    "IGraph": [("index", "Image", "index"), ("A", "AdjRel", "A")],
    "DataSet": [("data", "Matrix", "data"), ("sample", "Sample", "sample")],
    "CplGraph": [("Z", "DataSet", "Z")],
    "MST": [("Z", "DataSet", "Z")],
    "MImage": [("data", "Matrix", "data")],
    "Set": [("next", "Set", "next")],
    "LabeledSet": [("next", "LabeledSet", "next")],
}

FOREST_MAPS = ("pathval", "label", "root", "pred", "marker")

# Fresh records for a computed `this`: (class, made from a record {x} of the class, or from nothing).
FRESH = [
    ("Image", "pyvek.CopyImage({x})"), ("Image", "pyvek.ReadImageByExt(PNG)"),
    ("Image", "pyvek.Threshold({x}, 0, 9, 1)"),
    ("AdjRel", "pyvek.CopyAdjacency({x})"), ("AdjRel", "pyvek.Circular(1.5)"),
    ("Kernel", "pyvek.GaussianKernel2D(1.5, 1.0)"), ("DataSet", "pyvek.CopyDataSet({x}, True)"),
    ("Set", "pyvek.SetConcat({x}, None)"), ("MImage", "pyvek.MGaussianFilter({x}, 1.5, 1.0)"),
    ("FImage", "pyvek.FCopyImage({x})"),
]


# ---- Operations --------------------------------------------------------------------------------
#
# An operation is (kind, args, params, outs): the variables it uses and binds and its random choices.
# OPS[kind] = (pick, apply): pick(model, rng) gives (args, params, number of outs) or None when the
# program holds nothing it applies to; apply(model, op) writes the operation's lines and updates the
# model. apply is also what writes a program again without some of its operations (minimise()):
# it leaves out an operation whose variables are gone and makes one over a stale variable a use that
# must raise the stale-reference error.

class Op:
    __slots__ = ("kind", "args", "params", "outs")

    def __init__(self, kind, args, params, outs):
        self.kind, self.args, self.params, self.outs = kind, list(args), dict(params), list(outs)


def fresh_image(shape=IMAGE, nonneg=True):
    """An image; nonneg when no value is below 0 (a grey image ImageToMImage takes)."""
    return Rec("Image", shape=shape, nonneg=nonneg)


def member(rec, **info):
    """A record that another one holds as a member whose size it relies on."""
    rec.held = True
    rec.info.update(info)
    return rec


def mimage_rec(shape, bands):
    return Rec("MImage", shape=shape, m=bands, data=member(Rec("Matrix", shape=(shape[0] * shape[1], bands)),
                                                           pinned=True))


def dataset_rec(n, d):
    return Rec("DataSet", n=n, d=d, data=member(Rec("Matrix", shape=(n, d)), pinned=True), sample=Rec("Sample"))


def copy_rec(rec, cls):
    """A new record of the sizes of rec (of the fixed sizes when rec is None)."""
    info = rec.info if rec is not None else {}
    if cls == "Image":
        return fresh_image(info.get("shape", IMAGE), info.get("nonneg", True))
    if cls == "FImage":
        return Rec(cls, shape=info.get("shape", IMAGE))
    if cls == "MImage":
        return mimage_rec(info.get("shape", IMAGE), info.get("m", 3))
    if cls == "DataSet":
        return dataset_rec(info.get("n", 6), info.get("d", 2))
    if cls == "AdjRel":
        return Rec("AdjRel", n=info.get("n", 9))
    if cls == "Kernel":
        return Rec("Kernel", n=9, A=member(Rec("AdjRel", n=9)))
    if cls == "Set":
        return new_chain("Set", len(chain(rec)))
    raise AssertionError(cls)


def rec_of(m, name):
    """The record an argument leads to now (a computed `this` leads to a fresh record or a view
    read on the spot)."""
    p = m.vars[name]
    if p.wrap is not None:
        return p.wrap["rec"](m)
    return p.ptr.rec


def arg_text(m, name):
    return f"use({name})" if m.vars[name].wrap is not None else name


def choose(rng, names):
    return rng.choice(names) if names else None


# -- making records

# Constructors over nothing: (class, expression, record info).
MAKERS = [
    ("Image", "pyvek.CreateImageFromNumPy(grid({s}), False)", lambda p: fresh_image()),
    ("Image", "pyvek.ReadImageByExt(PNG)", lambda p: fresh_image()),
    ("Image", "pyvek.CreateImage(8, 6, 1)", lambda p: fresh_image()),
    ("MImage", "pyvek.CreateMImageFromNumPy(bands({s}))", lambda p: mimage_rec(IMAGE, 3)),
    ("AdjRel", "pyvek.Circular({r})", lambda p: Rec("AdjRel", n=RADIUS_N[p["r"]])),
    ("Kernel", "pyvek.GaussianKernel2D(1.5, 1.0)", lambda p: copy_rec(None, "Kernel")),
    ("Kernel", "pyvek.SobelXKernel2D()", lambda p: copy_rec(None, "Kernel")),
    ("MKernel", "pyvek.GaussianMKernel2D(1.5, 1.0, 3)", lambda p: Rec("MKernel", A=member(Rec("AdjRel", n=9)))),
    ("DataSet", "dataset({s})", lambda p: dataset_rec(6, 2)),
    ("Matrix", "matrix({s})", lambda p: Rec("Matrix", shape=(3, 4))),
    ("Set", "pyvek.CreateSetFromList({items})", lambda p: new_chain("Set", p["n"])),
    ("LabeledSet", "pyvek.CreateLabeledSetFromCoord(np.array({items}, np.int32), np.array({labels}, np.int32))",
     lambda p: new_chain("LabeledSet", p["n"])),
    ("Hist", "hist({s})", lambda p: Rec("Hist", n=4)),
    ("VoxelArray", "pyvek.CreateVoxelArrayFromNumPy(voxels({s}))", lambda p: Rec("VoxelArray", n=3)),
    ("IntArray", "pyvek.CreateIntArrayFromNumPy(np.arange({s}, {s} + 5, dtype=np.int32))",
     lambda p: Rec("IntArray", n=5)),
    ("MImage", "pyvek.CreateMImageFromNumPy(bands({s}, 4, 5, 16))", lambda p: mimage_rec(SMALL, 16)),
    # Matrices of the shapes of a data set's and a multiband image's member data.
    ("Matrix", "matrix({s}, 6, 2)", lambda p: Rec("Matrix", shape=(6, 2))),
    ("Matrix", "matrix({s}, 48, 3)", lambda p: Rec("Matrix", shape=(48, 3))),
    # An image of another domain than most records of the program.
    ("Image", "frame({s}, 4, 5)", lambda p: fresh_image(SMALL)),
]


def pick_make(m, rng):
    i = rng.choice(m.makers)
    cls = MAKERS[i][0]
    params = {"i": i, "s": rng.randrange(5), "r": rng.choice(["1.0", "1.5"])}
    if cls in ("Set", "LabeledSet"):
        # Mostly short sets; now and then a long one, whose walks make deep chains of views.
        n = rng.randrange(700, 2500) if rng.random() < m.long_sets else rng.randrange(1, 7)
        params["n"] = n
    return [], params, 1


def apply_make(m, op):
    cls, expr, info = MAKERS[op.params["i"]]
    p = op.params
    n = p.get("n", 0)
    # A set's elements are voxels of the images (distinct: a labelled set keeps one label per voxel).
    if n > 20:
        items, labels = f"list(range({n}))", f"[1] * {n}"
    else:
        items = str([(3 * i + p["s"]) % 48 for i in range(n)])
        labels = str([i % 3 + 1 for i in range(n)])
    text = expr.format(s=p["s"], r=p["r"], items=items, labels=labels)
    rec = info(p)
    m.emit(f"{op.outs[0]} = {text}")
    m.bind(op.outs[0], Proxy(cls, Ptr(rec, "owner")))


# Entries over records that make a new one: (class made, expression over {0}, {1}, ..., classes of the
# arguments, whether the arguments share their sizes, the members of the result that keep an argument).
ENTRIES = [
    ("Image", "pyvek.LinearFilter({0}, {1})", ["Image", "Kernel"], False, ()),
    ("Image", "pyvek.MedianFilter({0}, {1})", ["Image", "AdjRel"], False, ()),
    ("Image", "pyvek.Threshold({0}, 2, 5, 1)", ["Image"], False, ()),
    ("Image", "pyvek.Add({0}, {1})", ["Image", "Image"], True, ()),
    ("Image", "pyvek.Dilate({0}, {1}, None)", ["Image", "AdjRel"], False, ()),
    ("Image", "pyvek.ImageGradientMagnitude({0}, {1})", ["Image", "AdjRel"], False, ()),
    ("Image", "pyvek.CopyImage({0})", ["Image"], False, ()),
    ("Image", "pyvek.WaterGray({0}, {1}, {2})", ["Image", "Image", "AdjRel"], True, ()),
    ("Image", "pyvek.MImageToImage({0}, 255, 1)", ["MImage"], False, ()),
    ("Image", "pyvek.IGraphPathValue({0})", ["IGraph"], False, ()),
    ("Image", "pyvek.FImageToImage({0}, 255)", ["FImage"], False, ()),
    ("FImage", "pyvek.ImageToFImage({0})", ["Image"], False, ()),
    ("FImage", "pyvek.FLinearFilter({0}, {1})", ["FImage", "Kernel"], False, ()),
    ("MImage", "pyvek.MLinearFilter({0}, {1})", ["MImage", "MKernel"], False, ()),
    ("MImage", "pyvek.ImageToMImage({0}, pyvek.GRAY_CSPACE)", ["Image"], False, ()),
    ("AdjRel", "pyvek.CopyAdjacency({0})", ["AdjRel"], False, ()),
    ("ImageForest", "pyvek.CreateImageForest({0}, {1})", ["Image", "AdjRel"], False, ("img", "A")),
    ("IGraph", "pyvek.ImplicitIGraph({0}, None, {1})", ["MImage", "AdjRel"], False, ()),
    ("IGraph", "pyvek.SpatialIGraph({0}, pyvek.CreateImageFromNumPy(np.ones((6, 8), np.int32), False), {1}, 10.0)", ["MImage", "AdjRel"], False, ("A",)),
    ("DataSet", "pyvek.CopyDataSet({0}, False)", ["DataSet"], False, ("Z",)),
    ("DataSet", "pyvek.CopyDataSet({0}, True)", ["DataSet"], False, ()),
    ("CplGraph", "pyvek.CreateCplGraph({0})", ["DataSet"], False, ("Z",)),
    ("MST", "pyvek.CreateMST({0})", ["DataSet"], False, ("Z",)),
    ("Matrix", "{0} + {1}", ["Matrix", "Matrix"], True, ()),
    ("Set", "pyvek.SetConcat({0}, {1})", ["Set", "Set"], False, ()),
    ("Set", "{0} + {1}", ["Set", "Set"], False, ()),
    ("Set", "{0}.AsSet({1})", ["VoxelArray", "Image"], False, ()),
    ("Hist", "pyvek.CalcGrayImageHist({0}, None, 8, 7, False)", ["Image"], False, ()),
    ("Hist", "pyvek.CalcAccHist({0})", ["Hist"], False, ()),
    ("Hist", "pyvek.AddHists({0}, {1})", ["Hist", "Hist"], True, ()),
    ("VoxelArray", "{0} + {1}", ["VoxelArray", "VoxelArray"], False, ()),
    ("IntArray", "pyvek.SetToArray({0})", ["Set"], False, ()),
]

# The argument each member that keeps one holds.
KEPT_AT = {"img": 0, "A": 1, "Z": 0}

# Arguments an entry's operator cannot be given as a computed `this` (methods called on them).
NOT_WRAPPED = {"{0} + {1}": (0, 1), "{0}.AsSet({1})": (0,)}


def sizes_fit(m, entry, args):
    cls, expr, classes, same, _ = entry
    recs = [rec_of(m, a) for a in args]
    if any(r is None for r in recs):
        return False  # a view on the spot of a member that holds none now
    if same and len({r.info.get("shape") for r in recs}) > 1:
        return False
    if expr.startswith("pyvek.AddHists") and recs[0].info["n"] != recs[1].info["n"]:
        return False
    if expr.startswith("pyvek.WaterGray(") or expr.startswith("pyvek.Add("):
        return recs[0].info["shape"] == recs[1].info["shape"]
    if "ImageToMImage" in expr and not recs[0].info.get("nonneg"):
        return False  # its normalisation stops the process on a value below 0
    if "MImageToImage" in expr and recs[0].info.get("m", 3) < 2:
        return False
    if "MLinearFilter" in expr and recs[0].info.get("m", 3) != 3:
        return False
    if expr == "{0} + {1}" and cls == "Matrix" and recs[0].info["shape"] != recs[1].info["shape"]:
        return False
    if "AsSet" in expr and recs[1].info["shape"] != IMAGE:
        return False
    if "IGraph(" in expr and recs[0].info.get("m", 3) != 3:
        return False
    return True


# The entries whose results keep an argument.
KEEPERS = [i for i, e in enumerate(ENTRIES) if e[4]]


def pick_entry(m, rng):
    for _ in range(8):
        i = rng.choice(KEEPERS) if rng.random() < 0.3 else rng.randrange(len(ENTRIES))
        entry = ENTRIES[i]
        wrapped = NOT_WRAPPED.get(entry[1], ())
        kept = {KEPT_AT[member] for member in entry[4]}
        args = []
        for k, cls in enumerate(entry[2]):
            names = [n for n in m.live(cls) if k not in wrapped or m.vars[n].wrap is None]
            if not names:
                break
            # A computed `this` is there to be given to entries, and a result kept over a view to
            # outlive the view's owner: they go first.
            wrappers = [n for n in names if m.vars[n].wrap is not None]
            views = [n for n in names if m.vars[n].wrap is None and m.vars[n].ptr.kind == "view"]
            if k in kept and views and rng.random() < 0.6:
                names = views
            elif wrappers and rng.random() < 0.5:
                names = wrappers
            args.append(rng.choice(names))
        else:
            if sizes_fit(m, entry, args):
                return args, {"i": i}, 1
    return None


def result_rec(m, entry, recs):
    cls, expr = entry[0], entry[1]
    if cls == "Image":
        # A filter may give values below 0 (a Sobel kernel's), and so may what is made of them.
        nonneg = "LinearFilter" not in expr and all(r.info.get("nonneg", r.cls != "Image") for r in recs)
        return fresh_image(recs[0].info.get("shape", IMAGE), nonneg)
    if cls == "FImage":
        return Rec(cls, shape=recs[0].info.get("shape", IMAGE))
    if cls == "MImage":
        if "MLinear" in expr:
            # A filter by a kernel of all the bands gives one band over the interior: the 3 x 3
            # kernel's border of one voxel is cut off.
            h, w = recs[0].info["shape"]
            return mimage_rec((h - 2, w - 2), 1)
        # A grey image gives one band.
        return mimage_rec(recs[0].info["shape"], 3 if "GRAY" not in expr else 1)
    if cls == "AdjRel":
        return Rec("AdjRel", n=recs[0].info["n"])
    if cls == "ImageForest":
        img, A = recs
        maps = {k: member(fresh_image(img.info["shape"], nonneg=False)) for k in FOREST_MAPS}
        return Rec("ImageForest", img=img, A=A, **maps)
    if cls == "IGraph":
        mimg, A = recs
        index = member(fresh_image(mimg.info["shape"], nonneg=False), index=True)
        spatial = "Spatial" in expr  # a spatial graph refers to its relation, an implicit one owns a copy
        return Rec("IGraph", index=index, A=A if spatial else member(Rec("AdjRel", n=A.info["n"])), spatial=spatial)
    if cls == "DataSet":
        return dataset_rec(recs[0].info["n"], recs[0].info["d"])
    if cls in ("CplGraph", "MST"):
        return Rec(cls, Z=recs[0])
    if cls == "Matrix":
        return Rec("Matrix", shape=recs[0].info["shape"])
    if cls == "Set":
        if "AsSet" in expr or any(r.info.get("unknown") for r in recs):
            return None  # its length is the voxel array's distinct voxels: not walked
        return new_chain("Set", len(chain(recs[0])) + len(chain(recs[1])))
    if cls == "Hist":
        return Rec("Hist", n=8 if "CalcGray" in expr else recs[0].info["n"])
    if cls == "VoxelArray":
        return Rec("VoxelArray", n=recs[0].info["n"] + recs[1].info["n"])
    if cls == "IntArray":
        return Rec("IntArray", n=None if recs[0].info.get("unknown") else len(chain(recs[0])))
    raise AssertionError(cls)


def apply_entry(m, op):
    entry = ENTRIES[op.params["i"]]
    cls, expr, classes, same, keeps = entry
    if any(a not in m.vars for a in op.args):
        return
    text = expr.format(*[arg_text(m, a) for a in op.args])
    if not m.gate(op.args, expr.format(*op.args)):
        return
    if not sizes_fit(m, entry, op.args):
        return
    recs = [rec_of(m, a) for a in op.args]
    rec = result_rec(m, entry, recs)
    if rec is None:
        rec = Rec("Set", next=None, unknown=True)
    for member in keeps:
        k = KEPT_AT[member]
        recs[k].held = True
        if m.vars[op.args[k]].wrap is None:
            m.vars[op.args[k]].ptr.kept = True
    m.emit(f"{op.outs[0]} = {text}")
    m.bind(op.outs[0], Proxy(cls, Ptr(rec, "owner")))


def pick_keep(m, rng):
    """A result kept over a view: the view of a member of a record, and an entry whose result keeps it."""
    options = [(i, KEPT_AT[kept], n, member) for i in KEEPERS for kept in ENTRIES[i][4]
               for n in m.live() if m.vars[n].wrap is None
               for member, cls, _ in VIEWS.get(m.vars[n].cls, ()) if cls == ENTRIES[i][2][KEPT_AT[kept]]]
    if not options:
        return None
    i, k, owner, member = rng.choice(options)
    entry = ENTRIES[i]
    args = []
    for j, cls in enumerate(entry[2]):
        if j == k:
            args.append(owner)
            continue
        names = m.live(cls)
        if not names:
            return None
        args.append(rng.choice(names))
    return args, {"i": i, "k": k, "member": member}, 2


def apply_keep(m, op):
    k, member = op.params["k"], op.params["member"]
    owner = op.args[k]
    view = Op("view", [owner], {"member": member}, op.outs[:1])
    before = len(m.lines)
    apply_view(m, view)
    if len(m.lines) == before or op.outs[0] not in m.vars:
        return
    args = list(op.args)
    args[k] = op.outs[0]
    apply_entry(m, Op("entry", args, {"i": op.params["i"]}, op.outs[1:]))


# -- views

def pick_view(m, rng):
    names = [n for n in m.live() if m.vars[n].wrap is None and m.vars[n].cls in VIEWS]
    x = choose(rng, names)
    if x is None:
        return None
    member, cls, holds = rng.choice(VIEWS[m.vars[x].cls])
    return [x], {"member": member}, 1


def view_of(m, x, member):
    """The view's class and record, or None when the member holds none."""
    p = m.vars[x]
    for name, cls, holds in VIEWS.get(p.cls, ()):
        if name == member:
            key = name if holds == "map" else holds
            rec = p.ptr.rec.info.get(key)
            if p.ptr.rec.info.get("unknown"):
                return None
            return (cls, rec) if rec is not None else None
    return None


def apply_view(m, op):
    (x,), member = op.args, op.params["member"]
    if x not in m.vars or m.vars[x].wrap is not None:
        return
    expr = f"{x}.{member}"
    if not m.gate([x], expr):
        return
    found = view_of(m, x, member)
    if found is None:
        return
    cls, rec = found
    m.emit(f"{op.outs[0]} = {expr}")
    m.bind(op.outs[0], Proxy(cls, Ptr(rec, "view", m.vars[x].ptr)))


def pick_walk(m, rng):
    names = [n for n in m.live("Set") + m.live("LabeledSet") if m.vars[n].wrap is None and
             not m.vars[n].ptr.rec.info.get("unknown") and len(chain(m.vars[n].ptr.rec)) > 1]
    long = [n for n in names if len(chain(m.vars[n].ptr.rec)) > 100]
    x = choose(rng, long if long and rng.random() < 0.6 else names)
    if x is None:
        return None
    n = len(chain(m.vars[x].ptr.rec))
    k = rng.randrange(n // 2, n) if rng.random() < 0.5 else min(n - 1, rng.randrange(1, 4))
    return [x], {"k": k}, 1


def apply_walk(m, op):
    (x,), k = op.args, op.params["k"]
    if x not in m.vars or m.vars[x].wrap is not None:
        return
    expr = f"walk({x}, {k})"
    if not m.gate([x], expr):
        return
    recs = chain(m.vars[x].ptr.rec)
    if k >= len(recs):
        return
    ptr = m.vars[x].ptr
    for rec in recs[1:k + 1]:
        ptr = Ptr(rec, "view", ptr)
    m.emit(f"{op.outs[0]} = {expr}")
    m.bind(op.outs[0], Proxy(m.vars[x].cls, ptr))


def pick_buffer(m, rng):
    options = [(n, i) for i, b in enumerate(BUFFERS) for n in m.live(b[0]) if m.vars[n].wrap is None]
    if not options:
        return None
    x, i = rng.choice(options)
    return [x], {"i": i}, 1


def apply_buffer(m, op):
    (x,), i = op.args, op.params["i"]
    cls, made, kind, count, owned, length = BUFFERS[i]
    if x not in m.vars or m.vars[x].wrap is not None or m.vars[x].cls != cls:
        return
    expr = made.format(x=x)
    if not m.gate([x], expr):
        return
    m.emit(f"{op.outs[0]} = {expr}")
    # The count is read from the record now: a later refill of another size leaves the pointer its
    # old buffer, of the old count.
    m.emit(f"n{op.outs[0]} = {count.format(x=x)}")
    rec = m.vars[x].ptr.rec
    # An owned record of no class is a copy or a new array, which nothing else reaches.
    ptr = Ptr(Rec("loose"), "owner", block=True) if owned else Ptr(rec, "view", m.vars[x].ptr, block=True)
    m.bind(op.outs[0], Proxy("buffer", ptr, buffer=kind, length=length(rec)))


# -- reads

def pick_read(m, rng):
    names = m.live() + [n for n, p in m.vars.items() if p.state() == "maybe"]
    names = [n for n in names if m.vars[n].wrap is None]
    x = choose(rng, names)
    if x is None:
        return None
    p = m.vars[x]
    if p.cls == "buffer":
        return [x], {"j": 0}, 0
    return [x], {"j": rng.randrange(len(READS[p.cls])), "p": rng.randrange(48)}, 0


def read_text(m, x, params):
    p = m.vars[x]
    if p.cls == "buffer":
        return f"peek({x}, n{x}, {'i' if p.buffer == 's' else p.buffer!r})"
    reads = READS[p.cls]
    template = reads[params["j"] % len(reads)]
    if p.cls == "Image" and "{p}" in template:
        h, w = p.ptr.rec.info["shape"]
        return template.format(x=x, p=params["p"] % (h * w))
    return template.format(x=x)


def apply_read(m, op):
    (x,) = op.args
    if x not in m.vars or m.vars[x].wrap is not None:
        return
    expr = read_text(m, x, op.params)
    if m.gate([x], expr, observe=True):
        m.see(expr)


# -- changes in place

def pick_change(m, rng):
    names = [n for n in m.live() if m.vars[n].wrap is None and m.vars[n].cls in CHANGES]
    x = choose(rng, names)
    if x is None:
        return None
    cls = m.vars[x].cls
    j = rng.randrange(len(CHANGES[cls]))
    others = CHANGES[cls][j][1]
    args = [x]
    for other in others:
        # A value a setter takes over is a stored one; a record only referred to may be computed.
        names = [n for n in m.live(other) if m.vars[n].wrap is None or (cls, j) not in TAKERS]
        if not names:
            return None
        args.append(rng.choice(names))
    return args, {"j": j, "s": rng.randrange(5), "p": rng.randrange(48), "v": rng.randrange(1, 9)}, 0


def image_change(m, op):
    """Writes into an image: in place (a graph's index refuses whatever leaves it disagreeing with
    the nodes), or a refill of another size (only an image nothing relies on)."""
    x = op.args[0]
    rec = m.vars[x].ptr.rec
    h, w = rec.info["shape"]
    p, v, s = op.params["p"] % (h * w), op.params["v"], op.params["s"]
    how = op.params["j"]
    texts = [f"{x}.FromNumPy(grid({s}, {h}, {w}))", f"pyvek.SetImage({x}, {v})", f"{x}.__setitem__({p}, ({v + 100},))",
             f"{x}.SetValue({v})", f"{x}.SetList([0, {p}], {v})", f"{x}.FromNumPy(grid({s}, 4, 5))"]
    text = texts[how % len(texts)]
    if not m.gate([x], text):
        return
    if rec.info.get("index"):
        if how % len(texts) == 5:
            m.refused("ValueError", "relies on its size|disagreeing", text)
        else:
            m.refused("ValueError", "disagreeing|index", text)
        return
    if how % len(texts) == 5:
        if rec.held or m.vars[x].ptr.kind != "owner":
            if rec.info.get("pinned"):
                m.refused("ValueError", "relies on its size", text)
            return
        if rec.info["shape"] != SMALL:  # a refill of the same size writes in place
            retire(m, rec, block=True)
        rec.info["shape"] = SMALL
    m.emit(text)


def kernel_change(m, op):
    x = op.args[0]
    rec = m.vars[x].ptr.rec
    r = ["1.0", "2.0"][op.params["s"] % 2]
    text = f"setattr({x}, 'A', pyvek.Circular({r}))"
    if not m.gate([x], text):
        return
    if RADIUS_N[r] > rec.info["n"]:
        m.refused("ValueError", "would reach past them", text)
        return
    m.emit(f"{x}.A = pyvek.Circular({r})")
    rec.info["A"] = Rec("AdjRel", n=RADIUS_N[r])
    rec.info["A"].held = True


def forest_change(m, op):
    F, other = op.args[0], op.args[1] if len(op.args) > 1 else None
    rec = m.vars[F].ptr.rec
    how = op.params["j"]
    names = [F] + ([other] if other else [])
    if how == 0:  # watershed on the forest, with a marker image of its domain
        text = f"pyvek.WaterGrayForest({F}, {arg_text(m, other)})"
        if not m.gate(names, f"pyvek.WaterGrayForest({F}, {other})"):
            return
        marker = rec_of(m, other)
        if any(rec.info.get(k) is None for k in FOREST_MAPS) or marker is None or \
                marker.info["shape"] != rec.info["img"].info["shape"]:
            return
        m.emit(text)
    elif how == 1:
        text = f"pyvek.ResetImageForest({F})"
        if not m.gate([F], text) or any(rec.info.get(k) is None for k in FOREST_MAPS):
            return
        m.emit(text)
    elif how == 2:  # a map replaced by an image the forest takes over
        key = FOREST_MAPS[op.params["s"] % 5]
        setter = f"Set{key.capitalize()}"
        text = f"{F}.{setter}({other})"
        if not m.gate(names, text):
            return
        given = m.vars[other]
        if given.wrap is not None:
            return
        grec = given.ptr.rec
        if grec.info.get("shape") != rec.info["img"].info["shape"]:
            m.refused("RuntimeError", "differs from the forest's", text)
        elif rec.info.get(key) is grec:
            m.emit(text)
        elif given.ptr.kind != "owner":
            m.refused("RuntimeError", "belongs to another record", text)
        else:
            m.emit(text)
            if rec.info.get(key) is not None:
                retire(m, rec.info[key])
            rec.info[key] = grec
            grec.held = True
            take(given.ptr, m.vars[F].ptr)
    elif how == 3:
        key = FOREST_MAPS[op.params["s"] % 5]
        text = f"{F}.Set{key.capitalize()}(None)"
        if not m.gate([F], text):
            return
        if key == "pathval":  # the only map a forest cannot be without
            m.refused("ValueError", "invalid null reference", text)
            return
        m.emit(text)
        if rec.info.get(key) is not None:
            retire(m, rec.info[key])
        rec.info[key] = None
    elif how == 6:  # the image it was made for (or given), which it relies on
        h, w = rec.info["img"].info["shape"]
        text = f"{F}.img.FromNumPy(grid({op.params['s']}, {5 - h % 2}, {4 + w % 2}))"
        if m.gate([F], text):
            m.refused("ValueError", "relies on its size", text)
    else:  # the image it refers to
        text = f"{F}.img = {arg_text(m, other)}" if how == 4 else f"{F}.SetImage({arg_text(m, other)})"
        probe = f"setattr({F}, 'img', {other})" if how == 4 else f"{F}.SetImage({other})"
        if not m.gate(names, probe):
            return
        grec = rec_of(m, other)
        if grec is None:
            return
        if grec.info.get("shape") != rec.info["img"].info["shape"]:  # its maps are of the old domain
            used = f"setattr({F}, 'img', {arg_text(m, other)})" if how == 4 else text
            m.refused("ValueError", "would leave the image forest unusable", used)
            return
        m.emit(text)
        rec.info["img"] = grec
        grec.held = True


def matrix_change(m, op):
    x = op.args[0]
    rec = m.vars[x].ptr.rec
    r, c = rec.info["shape"]
    s = op.params["s"]
    if op.params["j"] == 0:
        text = f"{x}.FromNumPy(table({s}, {r}, {c}))"
        if m.gate([x], text):
            m.emit(text)
        return
    text = f"{x}.FromNumPy(table({s}, 2, 2))"
    if not m.gate([x], text):
        return
    if rec.info.get("pinned"):
        m.refused("ValueError", "relies on its shape", text)
    elif not rec.held and m.vars[x].ptr.kind == "owner" and (r, c) != (2, 2):
        m.emit(text)
        retire(m, rec, block=True)
        rec.info["shape"] = (2, 2)


def dataset_change(m, op):
    Z = op.args[0]
    rec = m.vars[Z].ptr.rec
    n, d, s = rec.info["n"], rec.info["d"], op.params["s"]
    how = op.params["j"]
    if how == 0:
        text = f"{Z}.SetData(table({s}, {n}, {d}))"
    elif how == 1:
        text = f"{Z}.SetTrueLabels(np.arange({s}, {s} + {n}, dtype=np.int32) % 3 + 1)"
    else:
        take_data(m, op, (n, d), "RuntimeError", "same size as the previously set data")
        return
    if m.gate([Z], text):
        m.emit(text)


def take_data(m, op, shape, error, says):
    """The record's member `data` takes a matrix over: one of the program (op.args[1]) or a new one
    (of the shape `shape`). The records that point into the member's value (a data set's samples, a
    multiband image's bands) follow it: library calls that read through them read its values."""
    x = op.args[0]
    rec = m.vars[x].ptr.rec
    if len(op.args) == 1:
        text = f"{x}.data = matrix({op.params['s']}, {shape[0]}, {shape[1]})"
        if not m.gate([x], f"setattr({x}, 'data', matrix(0, {shape[0]}, {shape[1]}))"):
            return
        m.emit(text)
        given = Rec("Matrix", shape=shape)
    else:
        M = op.args[1]
        probe = f"setattr({x}, 'data', {M})"
        if not m.gate([x, M], probe):
            return
        p = m.vars[M]
        if p.wrap is not None or p.ptr.rec is rec.info["data"]:
            return
        if p.ptr.kind != "owner" or p.ptr.rec.held:
            m.refused("ValueError", "takes its value over", probe)
            return
        if p.ptr.rec.info["shape"] != shape:
            m.refused(error, says, probe)
            return
        m.emit(f"{x}.data = {M}")
        given = p.ptr.rec
        take(p.ptr, m.vars[x].ptr)
    # The matrix replaced lives on through its views, a member of nothing: a refill of another shape
    # may go through (whether it does is not modelled: none is written).
    rec.info["data"].info.pop("pinned", None)
    rec.info["data"] = member(given, pinned=True)
    m.see(f"follows({x})")


def mimage_change(m, op):
    x = op.args[0]
    h, w = m.vars[x].ptr.rec.info["shape"]
    # A matrix of another shape would leave the bands reading past it: refused.
    take_data(m, op, (h * w, m.vars[x].ptr.rec.info["m"]), "(RuntimeError, ValueError)", "size|shape|rows|voxels|bands")


def set_change(m, op):
    S = op.args[0]
    rec = m.vars[S].ptr.rec
    how = op.params["j"]
    if how == 0:
        text = f"{S}.elem = {op.params['p']}"
        if m.gate([S], f"setattr({S}, 'elem', {op.params['p']})"):
            m.emit(text)
        return
    if how == 1:
        text = f"{S}.next = None"
        if m.gate([S], f"setattr({S}, 'next', None)") and not rec.info.get("unknown"):
            m.emit(text)
            rec.info["next"] = None
        return
    t = op.args[1]
    probe = f"setattr({S}, 'next', {t})"
    if not m.gate([S, t], probe):
        return
    given = m.vars[t]
    if given.wrap is not None or rec.info.get("unknown") or given.ptr.rec.info.get("unknown"):
        return
    if given.ptr.rec is rec.info["next"]:
        return
    if rec in chain(given.ptr.rec):
        m.refused("ValueError", "would link the record back to itself", probe)
    elif given.ptr.kind != "owner" or given.ptr.rec.held:
        m.refused("ValueError", "takes its value over", probe)
    else:
        m.emit(f"{S}.next = {t}")
        rec.info["next"] = given.ptr.rec
        given.ptr.rec.held = True
        take(given.ptr, m.vars[S].ptr)


def remove_set(m, op):
    """RemoveSet releases the head node it is given: the object and its views go stale."""
    S = op.args[0]
    text = f"pyvek.RemoveSet({S})"
    if not m.gate([S], text):
        return
    p = m.vars[S]
    if p.ptr.rec.info.get("unknown"):
        return
    if p.ptr.kind != "owner":
        m.refused("ValueError", "does not own", text)
        return
    out = op.outs[0] if op.outs else "removed"
    m.emit(f"{out} = {text}")
    m.see(f"{out}[0]")
    rest = p.ptr.rec.info["next"]
    make_stale(p.ptr)
    if rest is not None:
        m.emit(f"{out} = {out}[1]")
        m.bind(out, Proxy("Set", Ptr(rest, "owner")))
    else:
        m.emit(f"del {out}")


def hist_change(m, op):
    H = op.args[0]
    rec = m.vars[H].ptr.rec
    if op.params["j"] == 0:
        src = op.args[1]
        text = f"pyvek.AddHistsInPlace({arg_text(m, src)}, {H})"
        if not m.gate([src, H], f"pyvek.AddHistsInPlace({src}, {H})"):
            return
        given = rec_of(m, src)
        if given is not None and given.info["n"] == rec.info["n"]:
            m.emit(text)
        return
    text = f"{H}.FromList([1.0, 2.0, 3.0])"
    if m.gate([H], text) and not rec.held and m.vars[H].ptr.kind == "owner":
        m.emit(text)
        # A refill gives the histogram new bins, of the same size too: views of the old bins keep them.
        retire(m, rec, block=True)
        rec.info["n"] = 3


def voxels_change(m, op):
    V = op.args[0]
    rec = m.vars[V].ptr.rec
    n, p, how = rec.info["n"], op.params["p"], op.params["j"]
    if how == 0:
        text = f"{V}.__setitem__({p % n}, [{p % 8}, {p % 6}, 0])"
    elif how == 1:
        text = f"{V}.Insert({p % (n + 1)}, [{p % 8}, {p % 6}, 0])"
    else:
        text = f"{V}.Remove({p % n})"
        if n < 2:
            return
    if not m.gate([V], text):
        return
    m.emit(text)
    rec.info["n"] += {0: 0, 1: 1, 2: -1}[how]


def typed_change(m, op):
    a = op.args[0]
    rec = m.vars[a].ptr.rec
    k = 3 + op.params["s"]
    text = f"{a}.FromNumPy(np.arange({k}, dtype=np.int32))"
    if not m.gate([a], text):
        return
    if rec.held or m.vars[a].ptr.kind != "owner":
        if k != rec.info["n"]:
            return
    m.emit(text)
    if k != rec.info["n"]:
        retire(m, rec, block=True)
    rec.info["n"] = k


def graph_change(m, op):
    G = op.args[0]
    text = f"setattr({G}, 'index', None)"
    if m.gate([G], text):
        m.refused("ValueError", "disagreeing|index", text)


def cpl_change(m, op):
    G = op.args[0]
    text = f"pyvek.SupTrain({G})"
    if m.gate([G], text):
        m.emit(text)


def buffer_change(m, op):
    """A library entry writes ints through a buffer pointer: MaxAdjShifts one each, ObjectBorderBitMap
    its count of border voxels. Through an image graph's index it goes through only when the graph's
    nodes and index still agree (whether they do depends on the values)."""
    b, others = op.args[0], op.args[1:]
    if m.vars[b].buffer != "i":
        return
    if len(others) == 1:
        text = f"pyvek.MaxAdjShifts({arg_text(m, others[0])}, {b}, {b}, {b})"
        probe = f"pyvek.MaxAdjShifts({others[0]}, {b}, {b}, {b})"
    else:
        text = f"pyvek.ObjectBorderBitMap({arg_text(m, others[0])}, {arg_text(m, others[1])}, {b})"
        probe = f"pyvek.ObjectBorderBitMap({others[0]}, {others[1]}, {b})"
    if not m.gate(op.args, probe):
        return
    if m.vars[b].ptr.rec.info.get("index"):
        m.emit(f"attempt(ValueError, 'index', lambda: {text})")
    else:
        m.emit(text)


def pick_bias(m, rng):
    """A float pointer as the biases of a multiband image's bands, mostly an image of more bands
    than the pointer holds: one the program holds (mostly one of no class), or the weights that
    GaborFilter makes over a relation on the spot."""
    images = m.live("MImage")
    wide = [n for n in images if m.vars[n].wrap is None and m.vars[n].ptr.rec.info.get("m", 3) > 3]
    x = choose(rng, wide if wide and rng.random() < 0.7 else images)
    floats = [n for n in m.live("buffer") if m.vars[n].buffer == "f"]
    owned = [n for n in floats if m.vars[n].ptr.kind == "owner"]
    b = choose(rng, owned if owned and rng.random() < 0.7 else floats)
    if b is None or rng.random() < 0.5:
        b = choose(rng, [n for n in m.live("AdjRel") if m.vars[n].wrap is None])
    return None if b is None or x is None else ([b, x], {}, 0)


def apply_bias(m, op):
    """MReLU reads one bias per band through a float pointer: one of fewer elements is refused."""
    b, mimg = op.args
    if b not in m.vars or mimg not in m.vars or m.vars[mimg].cls != "MImage":
        return
    p = m.vars[b]
    if p.cls == "AdjRel" and p.wrap is None:
        bias, length = f"pyvek.GaborFilter({b}, 0.0, 0.25, 1, 1)", p.ptr.rec.info["n"]
    elif p.cls == "buffer" and p.buffer == "f":
        bias, length = b, p.length
    else:
        return
    if not m.gate(op.args, f"pyvek.MReLU({mimg}, {bias}, False)"):
        return
    rec = rec_of(m, mimg)
    if rec is None:
        return
    text = f"pyvek.MReLU({arg_text(m, mimg)}, {bias}, False).AsNumPy().sum()"
    if length < rec.info.get("m", 3):
        m.refused("RuntimeError", "points to", text)
    else:
        m.see(text)


# The changes whose further argument the record takes over (class, choice).
TAKERS = {("DataSet", 2), ("Set", 2), ("ImageForest", 2), ("MImage", 1)}

# Changes per class: (apply, classes of further arguments) by choice.
CHANGES = {
    "Image": [(image_change, [])] * 6,
    "Kernel": [(kernel_change, [])],
    "ImageForest": [(forest_change, ["Image"]), (forest_change, []), (forest_change, ["Image"]),
                    (forest_change, []), (forest_change, ["Image"]), (forest_change, ["Image"]), (forest_change, [])],
    "Matrix": [(matrix_change, []), (matrix_change, [])],
    "DataSet": [(dataset_change, []), (dataset_change, []), (dataset_change, ["Matrix"]), (dataset_change, [])],
    "MImage": [(mimage_change, []), (mimage_change, ["Matrix"])],
    "Set": [(set_change, []), (set_change, []), (set_change, ["Set"]), (remove_set, [])],
    "Hist": [(hist_change, ["Hist"]), (hist_change, [])],
    "VoxelArray": [(voxels_change, [])] * 3,
    "IntArray": [(typed_change, [])],
    "IGraph": [(graph_change, [])],
    "CplGraph": [(cpl_change, [])],
    "buffer": [(buffer_change, ["AdjRel"]), (buffer_change, ["Image", "AdjRel"])],
}


def apply_change(m, op):
    x = op.args[0]
    if any(a not in m.vars for a in op.args) or m.vars[x].wrap is not None:
        return
    cls = m.vars[x].cls
    if cls not in CHANGES:
        return
    fn, others = CHANGES[cls][op.params["j"] % len(CHANGES[cls])]
    if len(op.args) != 1 + len(others):
        return
    if any(m.vars[a].cls != c for a, c in zip(op.args[1:], others)):
        return
    if any(m.vars[a].wrap is not None and rec_of(m, a) is None for a in op.args[1:]):
        return  # a view on the spot of a member that holds none now
    if fn is forest_change and op.args[1:] and m.vars[op.args[1]].wrap is not None and op.params["j"] == 2:
        return
    fn(m, op)


def pick_change_any(m, rng):
    got = pick_change(m, rng)
    if got is None:
        return None
    args, params, _ = got
    if m.vars[args[0]].cls == "Set" and params["j"] == 3:
        return args, params, 1
    return args, params, 0


# -- deletes, drops, rebinds, collections

def pick_delete(m, rng):
    names = [n for n, p in m.vars.items() if p.wrap is None and p.cls != "buffer" and p.state() != "maybe"]
    # Mostly an owner that views were read through, first one whose view a result keeps.
    live = [n for n in names if m.vars[n].ptr.state == "live"]
    owners = [n for n in live if m.vars[n].ptr.kind == "owner" and m.vars[n].ptr.children]
    keeping = [n for n in owners if any(c.kept for c in m.vars[n].ptr.children)]
    r = rng.random()
    x = choose(rng, keeping if keeping and r < 0.6 else owners if owners and r < 0.8 else live if r < 0.95 else names)
    return None if x is None else ([x], {}, 0)


def apply_delete(m, op):
    (x,) = op.args
    p = m.vars.get(x)
    if p is None or p.wrap is not None or p.cls == "buffer":
        return
    text = f"_pyvek.delete_{p.cls}({x})"
    if not m.gate([x], text):
        return
    if p.ptr.kind != "owner":
        m.refused("ValueError", "does not own its record", text)
        return
    m.emit(text, test_only=True)
    make_stale(p.ptr)


def depth(ptr):
    n = 0
    while ptr is not None and ptr.kind == "view":
        n, ptr = n + 1, ptr.parent
    return n


def pick_drop(m, rng):
    # The end of a long walk is dropped on a thread with a small stack, mostly.
    deep = [n for n, p in m.vars.items() if p.wrap is None and depth(p.ptr) > 100]
    if deep and rng.random() < 0.8:
        return [rng.choice(deep)], {"how": "thread"}, 0
    x = choose(rng, list(m.vars))
    if x is None:
        return None
    how = rng.choice(["del", "del", "this", "thread"])
    if how == "this" and (m.vars[x].wrap is not None or m.vars[x].cls == "buffer"):
        how = "del"
    return [x], {"how": how}, 0


def apply_drop(m, op):
    (x,), how = op.args, op.params["how"]
    if x not in m.vars:
        return
    if how == "del":
        m.emit(f"del {x}", test_only=True)
    elif how == "this":
        m.emit(f"{x}.this = None", test_only=True)
    else:
        m.emit(f"box = [{x}]; del {x}; drop_in_thread(box); del box", test_only=True)
    gone = m.vars.pop(x)
    # Wrappers over the object hold it themselves and go on, unless its `this` is gone (in the
    # second run only: the first run would go on with them).
    if how == "this":
        for name, p in list(m.vars.items()):
            if p.wrap is not None and any(o is gone for o in p.wrap["over"]):
                del m.vars[name]


def pick_rebind(m, rng):
    pairs = [(a, b) for a in m.live() for b in m.live() if a != b and m.vars[a].cls == m.vars[b].cls and
             m.vars[a].wrap is None and m.vars[b].wrap is None and m.vars[a].cls != "buffer"]
    if not pairs:
        return None
    return list(rng.choice(pairs)), {}, 0


def apply_rebind(m, op):
    a, b = op.args
    if a not in m.vars or b not in m.vars or m.vars[a].wrap or m.vars[b].wrap or m.vars[a].cls != m.vars[b].cls:
        return
    if m.vars[a].cls == "buffer" or not m.gate([a, b], f"setattr({a}, 'this', {b}.this)"):
        return
    m.emit(f"{a}.this = {b}.this")
    m.vars[a].ptr = m.vars[b].ptr


def apply_collect(m, op):
    m.emit("gc.collect()")


# -- computed `this`

def pick_wrap(m, rng):
    how = rng.choice(["this", "view", "view", "fresh", "fresh", "via"])
    if how == "this":
        x = choose(rng, [n for n in m.live() if m.vars[n].wrap is None and m.vars[n].cls != "buffer"])
        return None if x is None else ([x], {"how": how}, 1)
    if how in ("view", "via"):
        options = [(n, member) for n in m.live() if m.vars[n].wrap is None
                   for member, cls, _ in VIEWS.get(m.vars[n].cls, ()) if cls in CALLABLE]
        if not options:
            return None
        x, member = rng.choice(options)
        return [x], {"how": how, "member": member}, 1
    options = [([n], j) for j, (cls, made) in enumerate(FRESH) if "{x}" in made
               for n in m.live(cls) if m.vars[n].wrap is None]
    options += [([], j) for j, (cls, made) in enumerate(FRESH) if "{x}" not in made]
    args, j = rng.choice(options)
    return args, {"how": how, "j": j}, 1


# Classes that entries take, so that a computed `this` of them is given to one.
CALLABLE = {"Image", "AdjRel", "Kernel", "MImage", "DataSet", "Set", "FImage", "MKernel", "IGraph", "Hist",
            "Matrix", "VoxelArray"}


def apply_wrap(m, op):
    how, out = op.params["how"], op.outs[0]
    if how == "fresh" and not op.args:
        cls, made = FRESH[op.params["j"]]
        m.emit(f"{out} = Lazy(lambda: {made}.this)")
        m.bind(out, Proxy(cls, wrap={"over": [], "rec": lambda model, cls=cls: copy_rec(None, cls)}))
        return
    (x,) = op.args
    if x not in m.vars or m.vars[x].wrap is not None:
        return
    p = m.vars[x]
    if how == "this":
        if p.cls == "buffer":
            return
        text = f"Lazy(lambda {x}={x}: {x}.this)"
        cls = p.cls
        proxy = p

        def rec(model, proxy=proxy):
            return proxy.ptr.rec
    elif how in ("view", "via"):
        member = op.params["member"]
        found = view_of(m, x, member)
        if found is None:
            return
        cls = found[0]
        text = f"Lazy(lambda {x}={x}: {x}.{member}.this)" if how == "view" else f"Via(lambda {x}={x}: {x}.{member})"

        def rec(model, proxy=p, member=member):
            key = member[3:-2].lower() if member.startswith("Get") else member
            return proxy.ptr.rec.info.get(key)
    else:
        cls, made = FRESH[op.params["j"]]
        if p.cls != cls:
            return
        text = f"Lazy(lambda {x}={x}: {made.format(x=x)}.this)"

        def rec(model, proxy=p):
            return copy_rec(proxy.ptr.rec, cls)
    if cls not in CALLABLE:
        return
    m.emit(f"{out} = {text}")
    m.bind(out, Proxy(cls, wrap={"over": [p], "rec": rec}))
    # A view made on the spot of a member that holds none gives None: such a wrapper is left unused.
    if rec(m) is None:
        del m.vars[out]


# -- calls with a `this` that does something

def pick_hooked(m, rng):
    how = rng.choice(["delete", "delete", "boom", "recurse", "held"])
    entries = [i for i, e in enumerate(ENTRIES) if len(e[2]) >= 2 and e[1] not in NOT_WRAPPED]
    if how == "held":
        S = choose(rng, m.live("Set", kinds=("owner",)))
        T = choose(rng, [n for n in m.live("Set") if m.vars[n].wrap is None])
        if S is None or T is None:
            return None
        return [S, T], {"how": how}, 0
    i = rng.choice(entries if how == "delete" else [i for i, e in enumerate(ENTRIES) if e[1] not in NOT_WRAPPED])
    entry = ENTRIES[i]
    args = []
    for cls in entry[2]:
        names = [n for n in m.live(cls) if m.vars[n].wrap is None]
        if not names:
            return None
        args.append(rng.choice(names))
    k = rng.randrange(len(args))
    if how != "delete":
        # The argument whose `this` raises is no variable of the program.
        return args[:k] + args[k + 1:], {"how": how, "i": i, "k": k}, 0
    if not sizes_fit(m, entry, args):
        return None
    return args, {"how": how, "i": i, "k": k}, 1


def apply_hooked(m, op):
    how = op.params["how"]
    if any(a not in m.vars or m.vars[a].wrap is not None for a in op.args):
        return
    if how == "held":
        S, T = op.args
        text = f"pyvek.SetConcat({S}, Lazy(lambda: (pyvek.RemoveSet({S}), {T}.this)[1]))"
        if not m.gate([S, T], f"pyvek.SetConcat({S}, {T})") or m.vars[S].ptr.kind != "owner":
            return
        m.refused("ValueError", "held by a call in progress", text)
        return
    entry = ENTRIES[op.params["i"]]
    k = op.params["k"]
    if how in ("boom", "recurse"):
        names = list(op.args)
        names.insert(k, f"use(Lazy({how}))")
        if len(names) != len(entry[2]):
            return
        # Over a stale argument the call may meet either first: left out.
        if all(m.vars[a].state() == "live" for a in op.args):
            m.refused("Boom" if how == "boom" else "RecursionError", "", entry[1].format(*names))
        return
    if not m.gate(op.args, entry[1].format(*op.args)) or not sizes_fit(m, entry, op.args):
        return
    k %= len(op.args)
    names = list(op.args)
    # The last argument's `this` deletes an earlier argument that its object owns, in the second run.
    victims = [a for a in op.args[:-1] if m.vars[a].ptr.kind == "owner" and a != op.args[-1] and
               not through(m.vars[op.args[-1]].ptr, m.vars[a].ptr)]
    if not victims:
        return
    victim = victims[k % len(victims)]
    last = op.args[-1]
    names[-1] = f"Later({last}, {victim}, _pyvek.delete_{m.vars[victim].cls})"
    recs = [rec_of(m, a) for a in op.args]
    rec = result_rec(m, entry, recs)
    if rec is None:
        rec = Rec("Set", next=None, unknown=True)
    for member in entry[4]:
        recs[KEPT_AT[member]].held = True
    m.emit(f"{op.outs[0]} = {entry[1].format(*names)}")
    m.bind(op.outs[0], Proxy(entry[0], Ptr(rec, "owner")))
    make_stale(m.vars[victim].ptr)

# -- drops that run Python code while their objects go

def pick_step(m, rng, kinds, members, inside):
    """One step of a drop's body: a read of an object of the program, or (inside: the body goes
    with the members) a read, a keep or a rebind of one of the members, or a change of an object of
    the program."""
    outside = [n for n in m.live() if n not in members and m.vars[n].wrap is None]
    kind = rng.choice(kinds)
    if kind in ("read", "keep", "rebind") and inside and members and (kind != "read" or rng.random() < 0.7):
        x = rng.choice(members)
    elif kind == "read" and outside:
        x = rng.choice(outside)
    elif kind == "change":
        for _ in range(6):
            got = pick_change_any(m, rng)
            if got is None:
                return None
            args, params, nouts = got
            if nouts == 0 and not set(args) & set(members):
                return {"do": "change", "args": args, "params": params}
        return None
    else:
        return None
    p = m.vars[x]
    if kind == "read":
        j = 0 if p.cls == "buffer" else rng.randrange(len(READS[p.cls]))
        return {"do": "read", "x": x, "j": j, "p": rng.randrange(48)}
    if kind == "keep":
        return {"do": "keep", "x": x}
    others = [n for n in outside if m.vars[n].cls == p.cls]
    if p.cls == "buffer" or not others:
        return None
    return {"do": "rebind", "x": x, "y": rng.choice(others)}


# Views a level of a deep drop may read anew (a history of them): (class, expression over {x}).
HISTORY = [(cls, f"{{x}}.{member}") for cls, views in VIEWS.items() for member, _, _ in views] + \
    [(b[0], b[1]) for b in BUFFERS if not b[4]]


def pick_final(m, rng):
    how = rng.choice(["del", "del", "del", "weak", "weakthis", "deep", "deep"])
    names = [n for n, p in m.vars.items() if p.wrap is None]
    if not names:
        return None
    # Objects whose record may go with them: views of a record let go of (their holder goes too),
    # records of no class, owners.
    orphans = [n for n in names if top(m.vars[n].ptr).kind == "holder" or m.vars[n].ptr.kind == "owner"]
    members = rng.sample(names, min(len(names), rng.randrange(1, 4)))
    if orphans and rng.random() < 0.6:
        members = list(dict.fromkeys([rng.choice(orphans)] + members[1:]))
    params = {"how": how, "body": []}
    if how == "deep":
        # Around the depth at which the interpreter's trashcan defers the deallocation of what a drop
        # nested in the program's function reaches, or far past it.
        params["depth"] = rng.choice([48 + rng.randrange(-3, 4), 48 + rng.randrange(-3, 4), rng.randrange(90, 130)])
        params["first"] = rng.random() < 0.5
        # A record that every level reads a view of anew, which the body then changes: the views
        # go while it runs.
        targets = [(n, expr) for n in m.live() if m.vars[n].wrap is None
                   for cls, expr in HISTORY if cls == m.vars[n].cls]
        if targets and rng.random() < 0.7:
            t, expr = rng.choice(targets)
            params["fresh"] = [t, expr]
            members = [x for x in members if x != t]
            for _ in range(6):
                got = pick_change_any(m, rng)
                if got is not None and got[0][0] == t and got[2] == 0 and not set(got[0]) & set(members):
                    params["body"].append({"do": "change", "args": got[0], "params": got[1]})
                    break
    extra = 0
    if how != "deep" and rng.random() < 0.5:
        # Mostly a view of what a record lets go of right before: its holder goes with it.
        letgo = pick_letgo(m, rng)
        if letgo is not None:
            params["letgo"] = letgo
            extra = 1
    if how != "deep" and not members and not extra:
        return None
    kinds = ["read", "read", "keep", "rebind", "change", "change"] if how == "del" else ["read", "change", "change"]
    for _ in range(rng.randrange(1, 4)):
        step = pick_step(m, rng, kinds, members, how == "del")
        if step is not None:
            params["body"].append(step)
    keeps = 0
    for step in params["body"]:
        if step["do"] == "keep":
            keeps += 1
            step["out"] = extra + keeps
    if extra and how == "del":
        # The view of what was let go of is read, and kept, by the body too.
        params["body"][:0] = [{"do": "read", "x": None, "j": rng.randrange(3), "p": rng.randrange(48)}]
        if rng.random() < 0.5:
            keeps += 1
            params["body"].append({"do": "keep", "x": None, "out": extra + keeps})
    return members, params, 1 + extra + keeps


# Refills of another size that let a record's buffer go: kind -> (class, the buffer (BUFFERS), the
# refill over {x} and {s}, the record's size after it (info key, value)).
REFILLS = {
    "val": ("Image", 0, "{x}.FromNumPy(grid({s}, 4, 5))", ("shape", SMALL)),
    "bins": ("Hist", 2, "{x}.FromList([1.0, 2.0, 3.0])", ("n", 3)),
}


def refillable(rec, kind):
    """Whether the refill lets the record's buffer go: nothing relies on its size, and the size changes."""
    key, size = REFILLS[kind][3]
    return not rec.held and rec.info[key] != size and not rec.info.get("index")


def pick_letgo(m, rng):
    """A record whose member or buffer the program reads and then lets go of: a forest's map that a
    setter replaces, an image's values or a histogram's bins that a refill of another size replaces."""
    options = []
    for F in m.live("ImageForest", kinds=("owner",)):
        options += [{"kind": "map", "x": F, "key": key} for key in FOREST_MAPS if m.vars[F].ptr.rec.info.get(key)]
    for kind, (cls, _, _, _) in REFILLS.items():
        options += [{"kind": kind, "x": x} for x in m.live(cls, kinds=("owner",))
                    if refillable(m.vars[x].ptr.rec, kind)]
    if not options:
        return None
    return dict(rng.choice(options), s=rng.randrange(5))


def apply_letgo(m, letgo, out):
    """Reads the view or buffer into `out` and lets the record go of what it points to: True when it
    did (the view then lives through a holder of its own)."""
    x, kind = letgo["x"], letgo["kind"]
    if x not in m.vars or m.vars[x].wrap is not None or m.vars[x].state() != "live" or \
            m.vars[x].ptr.kind != "owner" or m.vars[x].ptr.rec.held:
        return False
    rec = m.vars[x].ptr.rec
    if kind == "map":
        key = letgo["key"]
        if m.vars[x].cls != "ImageForest" or rec.info.get(key) is None:
            return False
        apply_view(m, Op("view", [x], {"member": key}, [out]))
        if out not in m.vars:
            return False
        h, w = rec.info["img"].info["shape"]
        m.emit(f"{x}.Set{key.capitalize()}(frame({letgo['s']}, {h}, {w}))")
        retire(m, rec.info[key])
        rec.info[key] = member(fresh_image((h, w)))
        return True
    cls, i, refill, (key, size) = REFILLS[kind]
    if m.vars[x].cls != cls or not refillable(rec, kind):
        return False
    apply_buffer(m, Op("buffer", [x], {"i": i}, [out]))
    if out not in m.vars:
        return False
    m.emit(refill.format(x=x, s=letgo["s"]))
    retire(m, rec, block=True)
    rec.info[key] = size
    return True


def apply_final(m, op):
    how, params = op.params["how"], op.params
    members = [a for a in op.args if a in m.vars and m.vars[a].wrap is None]
    let = None
    if "letgo" in params and apply_letgo(m, params["letgo"], op.outs[1]):
        let = op.outs[1]
        members.insert(0, let)
    if how != "deep" and not members:
        return
    h = op.outs[0]
    k = int(h[1:])
    fresh = params.get("fresh")
    if fresh is not None:
        t, expr = fresh
        if t not in m.vars or t in members or m.vars[t].wrap is not None or m.vars[t].state() != "live" or \
                not any(c == m.vars[t].cls for c, e in HISTORY if e == expr):
            fresh = None
        elif expr.startswith("{x}.") and expr[4:] in [v[0] for v in VIEWS.get(m.vars[t].cls, ())] and \
                view_of(m, t, expr[4:]) is None:
            fresh = None  # a member that holds none now
    # The collector finalizes everything only the dropped objects reach before it clears any of it,
    # in an order of its own: a record goes when its object is cleared, so the body reads every
    # record that no call released, and what it keeps stays usable.
    saved, m.lines = m.lines, []
    kept = []
    for step in params["body"]:
        before = len(m.lines)
        do = step["do"]
        if do in ("read", "keep") and step["x"] is None:
            if let is None:
                continue
            step = dict(step, x=let)  # the view of what was let go of
        if do == "read":
            if how != "del" and step["x"] in members:
                continue  # the body would hold it: it would not go
            apply_read(m, Op("read", [step["x"]], step, []))
            used = [step["x"]]
        elif do == "change":
            if set(step["args"]) & set(members):
                continue
            apply_change(m, Op("change", step["args"], step["params"], []))
            used = step["args"]
        elif do == "keep":
            x = step["x"]
            if x not in members or x in [x for _, x in kept]:
                continue
            out = op.outs[step["out"]]
            m.emit(f"KEPT[{out!r}] = {x}")
            kept.append((out, x))
            used = [x]
        else:
            x, y = step["x"], step["y"]
            if x not in members or y not in m.vars or y in members or m.vars[y].wrap is not None or \
                    m.vars[x].cls != m.vars[y].cls or m.vars[x].cls == "buffer" or \
                    not m.gate([y], f"setattr({x}, 'this', {y}.this)"):
                continue
            m.emit(f"{x}.this = {y}.this")
            m.vars[x].ptr = m.vars[y].ptr
            used = [x, y]
        if len(m.lines) > before:
            m.emit(f"check({', '.join(u for u in used if u in m.vars)})")
    body, m.lines = m.lines, saved
    text = "\n".join(body)
    used = [n for n in m.vars if re.search(rf"\b{n}\b", text)]
    used += [f"n{n}" for n in used if m.vars[n].cls == "buffer" and re.search(rf"\bn{n}\b", text)]
    m.emit(f"def body{k}({', '.join(f'{u}={u}' for u in used)}):")
    for line in body or ["pass"]:
        m.emit("    " + line)
    extra = ""
    if how == "deep":
        extra = f", depth={params['depth']}, first={params['first']}"
        if fresh is not None:
            extra += f", fresh=lambda {fresh[0]}={fresh[0]}: {fresh[1].format(x=fresh[0])}"
    m.emit(f"{h} = Drop({how!r}, {k}, body{k}, [{', '.join(members)}]{extra}); del body{k}")
    if how == "deep":
        m.emit(f"if DELETING: del {', '.join(members + [h])}; settle({k})")
    elif how == "weakthis":
        # Something else may hold the first object (a result that keeps it, a view read through
        # it): its weak reference's callback then runs later, and the body where it would.
        m.emit(f"if DELETING: late = {h}.final; del {', '.join(members + [h])}; gc.collect(); settle({k}, late); "
               f"del late")
    else:
        m.emit(f"if DELETING: del {', '.join(members + [h])}; gc.collect(); settle({k})")
    m.emit(f"else: {h}.final(); settle({k})")
    proxies = {x: m.vars.pop(x) for x in members}
    for out, x in kept:
        m.emit(f"{out} = KEPT.pop({out!r})")
        if proxies[x].cls == "buffer":
            m.emit(f"n{out} = n{x}")
        m.bind(out, proxies[x])


# -- shared members assigned through views

def pick_share(m, rng):
    """A shared member assigned through a view of the record that holds it or of the value, then
    drops of the value and of the holder the assignment went through, and reads of the record
    through another object: a sample's features through a view of a graph's or a tree's data set
    ('feat'), a forest's image given a view of another record's image ('img')."""
    graphs = [n for n in m.live() if m.vars[n].wrap is None and m.vars[n].cls in ("CplGraph", "MST")]
    forests = [n for n in m.live("ImageForest") if m.vars[n].wrap is None]
    sources = [(n, member, view_of(m, n, member)[1]) for n in m.live() if m.vars[n].wrap is None
               for member, cls, _ in VIEWS.get(m.vars[n].cls, ()) if cls == "Image" and view_of(m, n, member)]
    datasets = [n for n in m.live("DataSet") if m.vars[n].wrap is None]
    # A graph or a tree made over a data set of the program on the spot, mostly.
    options = [("feat", G) for G in graphs] + [("feat", z) for z in datasets] * 2 + \
        [("img", F) for F in forests if sources] * 3
    if not options:
        return None
    how, x = rng.choice(options)
    params = {"how": how, "holder": rng.choice(["del", "del", "delete", None]), "s": rng.randrange(5)}
    if how == "img":
        # Now and then an image of another domain, which the forest refuses.
        shape = m.vars[x].ptr.rec.info["img"].info["shape"]
        other = [s for s in sources if s[2].info["shape"] != shape]
        H, member, _ = rng.choice(other if other and rng.random() < 0.4 else sources)
        params["member"] = member
        params["foreign"] = rng.random() < 0.3   # an image of another domain given first
        return [x, H], params, 1
    if m.vars[x].cls == "DataSet":
        params["made"] = rng.choice([i for i, e in enumerate(ENTRIES) if e[0] in ("CplGraph", "MST")])
    params["path"] = rng.choice(["direct", "sample"])
    params["value"] = rng.choice(["dataset", "floats", "floats"] + ["var"] * (2 if datasets else 0))
    params["k"] = rng.choice([1, 2, 2, 3])  # a vector's length: one too short is refused
    params["owner"] = rng.random() < 0.6    # the value's own object dropped too
    args = [x] + ([rng.choice(datasets)] if params["value"] == "var" else [])
    return args, params, 2


def apply_share(m, op):
    p = op.params
    x = op.args[0]
    if any(a not in m.vars or m.vars[a].wrap is not None for a in op.args):
        return
    if p["how"] == "img":
        share_image(m, op)
        return
    G = x
    if "made" in p:
        G = op.outs[1]
        apply_entry(m, Op("entry", [x], {"i": p["made"]}, [G]))
        if G not in m.vars:
            return
    if m.vars[G].cls not in ("CplGraph", "MST"):
        return
    Z = m.vars[G].ptr.rec.info["Z"]
    d = Z.info["d"]
    if p["value"] == "var":
        o = op.args[1]
        if m.vars[o].cls != "DataSet":
            return
        value, length = f"{o}.sample.feat", m.vars[o].ptr.rec.info["d"]
    elif p["value"] == "dataset":
        value, length = f"dataset({p['s']}, 6, 3).sample.feat", 3
    else:
        value, length = f"floats({p['k']}, {p['s'] + 1}.0)", p["k"]
    used = [G] + op.args[1:]
    if not m.gate(used, f"setattr({G}.Z.sample, 'feat', {value})"):
        return
    target = f"{G}.Z.sample"
    if p["path"] == "sample":
        out = op.outs[0]
        m.emit(f"{out} = {target}")
        m.bind(out, Proxy("Sample", Ptr(Z.info["sample"], "view", Ptr(Z, "view", m.vars[G].ptr))))
        target = out
    if length < d:
        m.refused("ValueError", "must hold", f"setattr({target}, 'feat', {value})")
        return
    m.emit(f"{target}.feat = {value}")
    # What reads Z afterwards: an object of Z's that lives through neither the holder nor the value.
    readers = [n for n in m.live("DataSet") if m.vars[n].wrap is None and m.vars[n].ptr.rec is Z and
               not through(m.vars[n].ptr, m.vars[G].ptr) and n not in used]
    drops = [target] if target != f"{G}.Z.sample" else []
    if p["value"] == "var" and p["owner"] and op.args[1] not in readers:
        drops.append(op.args[1])
    letgo(m, G, p["holder"], drops)
    for z in readers[:1]:
        for expr in (f"pyvek.CopyDataSet({z}, True).GetData().tolist()", f"peek({z}.sample.feat, {d}, 'f')"):
            if m.gate([z], expr, observe=True):
                m.see(expr)


def letgo(m, holder, how, drops):
    """Drops the objects (and the holder, or deletes it) in the second run, and collects."""
    for x in drops:
        if x in m.vars:
            apply_drop(m, Op("drop", [x], {"how": "del"}, []))
    if how == "delete":
        apply_delete(m, Op("delete", [holder], {}, []))
    elif how == "del" and holder in m.vars:
        apply_drop(m, Op("drop", [holder], {"how": "del"}, []))
    m.emit("gc.collect()")


def share_image(m, op):
    """A forest's image given a view of another record's image (a map of a forest, a graph's index):
    the forest keeps the view, and through it that record."""
    F, H = op.args
    if m.vars[F].cls != "ImageForest" or F == H:
        return
    if op.params.get("foreign"):
        h, w = m.vars[F].ptr.rec.info["img"].info["shape"]
        text = f"setattr({F}, 'img', frame({op.params['s']}, {h + 1}, {w}))"
        if m.gate([F], text):
            m.refused("ValueError", "would leave the image forest unusable", text)
    before = len(m.lines)
    out = op.outs[0]
    apply_view(m, Op("view", [H], {"member": op.params["member"]}, [out]))
    if len(m.lines) == before or out not in m.vars:
        return
    value = m.vars[out].ptr.rec
    apply_change(m, Op("change", [F, out], {"j": 4, "s": 0, "p": 0, "v": 1}, []))
    if m.vars[F].ptr.rec.info["img"] is not value:
        return  # refused: an image of another domain
    letgo(m, H, op.params["holder"], [out])
    expr = f"{F}.img.AsNumPy().tolist()"
    if m.gate([F], expr, observe=True):
        m.see(expr)


# -- steps near the recursion limit

# The kinds of operations a program may run near the recursion limit: all but those whose statements
# run Python code of the program's own at a depth of their choosing (a finalizer's body, a loop).
NEAR_KINDS = ("make", "entry", "view", "keep", "walk", "buffer", "read", "change", "delete", "drop", "rebind",
              "collect", "wrap", "hooked", "listed", "bias", "share")


def pick_near(m, rng):
    """An operation whose statements each run a few frames under the recursion limit, the default or
    a raised one."""
    kinds = [k for k in NEAR_KINDS if k in OPS]
    kind = rng.choices(kinds, [OPS[k][2] for k in kinds])[0]
    got = OPS[kind][0](m, rng)
    if got is None:
        return None
    args, params, nouts = got
    under = rng.choice([0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 8, 12])
    return args, {"kind": kind, "op": params, "under": under, "limit": rng.choice([None, None, 4000])}, nouts


def apply_near(m, op):
    saved, m.lines = m.lines, []
    OPS[op.params["kind"]][1](m, Op(op.params["kind"], op.args, op.params["op"], op.outs))
    lines, m.lines = m.lines, saved
    for line in lines:
        test_only = line.startswith("if DELETING: ")
        text = near_text(line[len("if DELETING: "):] if test_only else line, op.params["under"], op.params["limit"])
        m.emit(text or line, test_only=test_only and text is not None)


def near_text(statement, under, limit):
    """The statement run through near(): an expression, an assignment to a name or an attribute, a
    drop of names (their objects go there); None for any other statement, which runs as it is."""
    try:
        body = ast.parse(statement).body
    except SyntaxError:
        return None
    if len(body) != 1:
        return None
    node, at = body[0], f"near({under}, {limit}, "
    if isinstance(node, ast.Expr):
        return f"{at}lambda: {statement})"
    if isinstance(node, ast.Assign) and len(node.targets) == 1:
        target, value = node.targets[0], ast.get_source_segment(statement, node.value)
        if isinstance(target, ast.Name):
            return f"{target.id} = {at}lambda: {value})"
        if isinstance(target, ast.Attribute):
            return f"{at}lambda: setattr({ast.get_source_segment(statement, target.value)}, {target.attr!r}, {value}))"
    if isinstance(node, ast.Delete) and all(isinstance(t, ast.Name) for t in node.targets):
        names = ", ".join(t.id for t in node.targets)
        return f"drop = [{names}]; del {names}; {at}drop.clear); del drop"
    return None


# -- lists whose items run Python code

# How an item's `this` changes the list it is in (the prelude's MUTATIONS).
LIST_CHANGES = ["clear", "shorten", "pop", "append", "reverse", "replace"]


# Entries that read a list of numbers (the prelude's numbered()): kind -> how many numbers, below what.
NUMBERED = {"set": (6, 48), "bins": (5, 9), "voxel": (3, 6)}


def pick_listed(m, rng):
    """An entry that takes a list, an item of which changes the list while the entry reads it: a
    list of data sets (the item's `this` changes it), whose other items are data sets of the
    program or fresh ones that only the list holds; or a list of numbers that only the list holds
    (the item's conversion changes it)."""
    if rng.random() < 0.4:
        kind = rng.choice(sorted(NUMBERED))
        n, below = NUMBERED[kind]
        values = [rng.randrange(below) for _ in range(n if kind == "voxel" else rng.randrange(1, n + 1))]
        return [], {"numbers": kind, "items": values, "k": rng.randrange(len(values)),
                    "how": rng.choice(LIST_CHANGES)}, 0
    build = rng.random() < 0.5
    names, recs = [], set()
    for n in m.live("DataSet"):
        rec = m.vars[n].ptr.rec if m.vars[n].wrap is None else None
        if rec is not None and id(rec) not in recs and (not build or rec.info["n"] == 6):
            names.append(n)
            recs.add(id(rec))
    items = rng.sample(names, min(len(names), rng.randrange(0, 3)))
    items += [rng.randrange(5) for _ in range(rng.randrange(0 if items else 1, 3))]
    rng.shuffle(items)
    params = {"build": build, "items": items, "k": rng.randrange(1, len(items) + 1), "how": rng.choice(LIST_CHANGES)}
    return [i for i in items if isinstance(i, str)], params, 0


def apply_listed(m, op):
    p = op.params
    if "numbers" in p:
        m.see(f"numbered({p['numbers']!r}, {p['items']}, {p['k']}, {p['how']!r})", raises="LISTED")
        return
    items = [i for i in p["items"] if isinstance(i, int) or (i in m.vars and m.vars[i].wrap is None)]
    names = [i for i in items if isinstance(i, str)]
    recs = [m.vars[n].ptr.rec for n in names]
    if not items or len({id(r) for r in recs}) < len(recs) or (p["build"] and any(r.info["n"] != 6 for r in recs)):
        return
    text = f"{'built' if p['build'] else 'written'}([{', '.join(map(str, items))}], {min(p['k'], len(items))}, " \
           f"{p['how']!r})"
    if m.gate(names, text):
        m.see(text, raises="LISTED")


# -- loops with a memory bound

# Loops that assign a member, or give an output its starting value, again and again: (class of the
# record {x}, the step over {x} and i, the member it replaces). What the program holds must stay
# bounded however often it runs: a member keeps its current value alone (and what views of former
# ones still reach), and an output's starting value the library drops is released.
LOOPS = [
    ("ImageForest", "setattr({x}, 'img', frame(i, {h}, {w}))", "img"),
    ("ImageForest", "{x}.SetImage(frame(i, {h}, {w}))", "img"),
    ("ImageForest", "{x}.SetLabel(frame(i, {h}, {w}))", "label"),
    # A member alternated between two values while a view stays kept (of a value, or read through the
    # holder): the view keeps what it reaches, not one more thing per assignment.
    ("ImageForest", "{alt}.step(i, {x}, 'img')", "img"),
    # (the data set is the first value, its sample's features assigned to a data set of the loop's own:
    # the program's samples keep agreeing with their matrix)
    ("DataSet", "{alt}.step(i, H.sample, 'feat')", "feat"),
    ("CplGraph", "setattr({x}, 'Z', dataset(i, {n}, {d}))", "Z"),
    ("IGraph", "setattr({x}, 'A', pyvek.Circular(1.5))", "A"),
    (None, "setattr(M, 'val', matrix(i).val)", "val"),
    ("Image", "pyvek.GetLabeledPathSides({x}, pyvek.CreateSetFromList([9, 10, 11, 12]), "
              "pyvek.CreateSetFromList(list(range(100))), None)", None),
    ("Image", "pyvek.EuclDistTrans({x}, pyvek.Circular(1.5), pyvek.VEK_BOTH, frame(i, {h}, {w}), "
              "frame(i, {h}, {w}), frame(i, {h}, {w}))", None),
    ("Image", "pyvek.MSSkel2D({x}, pyvek.Circular(1.5), pyvek.VEK_BOTH, frame(i, {h}, {w}), frame(i, {h}, {w}))",
     None),
]


def loop_name(cls, step, member):
    """What a loop does, in words its failure is told apart by."""
    if step.startswith("{x}."):
        return f"{cls}.{step[4:].split('(')[0]} called"
    if member is not None:
        return f"{cls or 'Matrix'}.{member} assigned"
    return f"{step.split('(')[0].split('.')[-1]} given starting values"


def pick_churn(m, rng):
    """A loop over a record of the program, each that its records allow as likely; now and then one
    over a record of its own."""
    options = {}
    for j, (cls, _, _) in enumerate(LOOPS):
        names = [n for n in m.live(cls) if m.vars[n].wrap is None and
                 (cls != "IGraph" or m.vars[n].ptr.rec.info["spatial"])] if cls is not None else []
        if names:
            options[j] = names
    if not options or rng.random() < 0.2:
        return [], {"j": next(j for j, loop in enumerate(LOOPS) if loop[0] is None)}, 0
    j = rng.choice(sorted(options))
    return [rng.choice(options[j])], {"j": j, "through": rng.random() < 0.5}, 0


def apply_churn(m, op):
    cls, step, member = LOOPS[op.params["j"]]
    what = loop_name(cls, step, member)
    if cls is None:
        m.emit(f"bounded({what!r}, lambda i, M=pyvek.Matrix(): {step})")
        return
    (x,) = op.args
    if x not in m.vars or m.vars[x].wrap is not None or m.vars[x].cls != cls:
        return
    rec = m.vars[x].ptr.rec
    sizes = {}
    if cls == "ImageForest":
        sizes["h"], sizes["w"] = rec.info["img"].info["shape"]
    elif cls == "Image":
        sizes["h"], sizes["w"] = rec.info["shape"]
    elif cls == "CplGraph":
        sizes["n"], sizes["d"] = rec.info["Z"].info["n"], rec.info["Z"].info["d"]
    elif cls == "DataSet":
        sizes["n"], sizes["d"] = rec.info["n"], rec.info["d"]
    elif not rec.info.get("spatial"):
        return
    text = step.format(x=x, alt="alt", **sizes)
    if not m.gate([x], text):
        return
    through = op.params.get("through", False)
    if "{alt}" not in step:
        m.emit(f"bounded({what!r}, lambda i, {x}={x}: {text})")
    elif cls == "ImageForest":
        h, w = sizes["h"], sizes["w"]
        m.emit(f"bounded({what + (' through the holder' if through else '')!r}, lambda i, {x}={x}, "
               f"alt=Alternating(lambda s: labelled(s, {h}, {w}), lambda F: F.label, "
               f"lambda v: v.AsNumPy().tolist(), {through}): {text})")
    else:
        n, d = sizes["n"], sizes["d"]
        m.emit(f"bounded({what + (' through the holder' if through else '')!r}, lambda i, {x}={x}, "
               f"H=dataset(0, {n}, {d}), alt=Alternating(lambda s: {x} if s == 1 else dataset(s, {n}, {d}), "
               f"lambda Z: Z.sample.feat, "
               f"lambda v: floats_at(v, {d}), {through}): {text})")
    if member == "feat":
        return
    if member == "label":
        if rec.info.get("label") is not None:
            retire(m, rec.info["label"])
        rec.info["label"] = member_rec = fresh_image((sizes["h"], sizes["w"]))
        member_rec.held = True
    elif member == "img":
        rec.info["img"] = fresh_image((sizes["h"], sizes["w"]))
        rec.info["img"].held = True
    elif member == "Z":
        rec.info["Z"] = dataset_rec(sizes["n"], sizes["d"])
        rec.info["Z"].held = True
    elif member == "A":
        rec.info["A"] = Rec("AdjRel", n=RADIUS_N["1.5"])
        rec.info["A"].held = True


OPS = {
    "make": (pick_make, apply_make, 7),
    "entry": (pick_entry, apply_entry, 18),
    "view": (pick_view, apply_view, 12),
    "keep": (pick_keep, apply_keep, 6),
    "walk": (pick_walk, apply_walk, 8),
    "buffer": (pick_buffer, apply_buffer, 4),
    "read": (pick_read, apply_read, 22),
    "change": (pick_change_any, apply_change, 10),
    "delete": (pick_delete, apply_delete, 7),
    "drop": (pick_drop, apply_drop, 6),
    "rebind": (pick_rebind, apply_rebind, 1),
    "collect": (lambda m, rng: ([], {}, 0), apply_collect, 2),
    "wrap": (pick_wrap, apply_wrap, 6),
    "hooked": (pick_hooked, apply_hooked, 3),
    "final": (pick_final, apply_final, 5),
    "listed": (pick_listed, apply_listed, 2),
    "churn": (pick_churn, apply_churn, 1),
    "bias": (pick_bias, apply_bias, 3),
    "share": (pick_share, apply_share, 5),
    "near": (pick_near, apply_near, 6),
}


# ---- Programs ----------------------------------------------------------------------------------

def replay(ops):
    """The model after writing the operations in order (those that no longer apply left out)."""
    m = Model()
    for op in ops:
        before = len(m.lines)
        OPS[op.kind][1](m, op)
        if len(m.lines) > before:
            m.ops += 1
            m.checkpoint()
    return m


def generate(seed, length=None, without=()):
    """The operations of program `seed` (with no operation of the kinds `without`)."""
    rng = random.Random(seed)
    length = length or rng.randrange(15, 45)
    kinds = [k for k in OPS if k not in without]
    weights = [OPS[k][2] for k in kinds]
    m = Model()
    # Each program makes records of a few classes, so that its operations meet: images and relations
    # always (most entries take them).
    m.makers = [0, 1, 2, 4] + rng.sample(range(len(MAKERS)), rng.randrange(3, 8))
    # A program in five walks long chains of views.
    if rng.random() < 0.2:
        m.makers += [10, 11]
        m.long_sets = 0.6
    ops = []
    names = 0
    tries = 0
    while len(ops) < length and tries < length * 20:
        tries += 1
        kind = rng.choices(kinds, weights)[0] if m.vars else "make"
        got = OPS[kind][0](m, rng)
        if got is None:
            continue
        args, params, nouts = got
        outs = []
        for _ in range(nouts):
            names += 1
            outs.append(f"{(params['kind'] if kind == 'near' else kind)[0]}{names}")
        op = Op(kind, args, params, outs)
        before = len(m.lines)
        OPS[kind][1](m, op)
        if len(m.lines) > before:
            ops.append(op)
            m.ops += 1
    return ops


def render(ops, seed=None):
    """The program as a script that runs as it is."""
    m = replay(ops)
    head = (f"# ownership program {seed}\n" if seed is not None else "") + \
        "# Runs as it is: LD_PRELOAD=$(c++ -print-file-name=libasan.so) ASAN_OPTIONS=detect_leaks=0 " \
        "PYTHONMALLOC=malloc PYTHONPATH=build/test/python/site .venv/bin/python <this file>\n"
    body = "\n".join("    " + line for line in m.lines) or "    pass"
    return head + PRELUDE + "\n\ndef program():\n" + body + "\n" + EPILOGUE, m.ops


# ---- Running programs --------------------------------------------------------------------------

SANITIZER = re.compile(r"AddressSanitizer|LeakSanitizer|runtime error:")


def environment():
    """The environment the programs run in: the sanitizer runtime (when the test build's module is
    what they import) and the C allocator for Python's objects, which lets the sanitizer see them."""
    env = dict(os.environ)
    env["PYTHONMALLOC"] = "malloc"
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return env


def worker():
    """Reads programs (JSON lines {"name", "script"}) on standard input and runs each in a forked
    child, writing one JSON line per program: its exit status and the end of what it printed."""
    import numpy  # noqa: F401  (imported once, inherited by every child)

    import _pyvek  # noqa: F401
    import pyvek  # noqa: F401

    for line in sys.stdin:
        job = json.loads(line)
        path = os.path.abspath(f"{job['name']}.py")
        with open(path, "w") as f:
            f.write(job["script"])
        out_path = path + ".out"
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:
            fd = os.open(out_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
            os.dup2(fd, 1)
            os.dup2(fd, 2)
            os.dup2(os.open(os.devnull, os.O_RDONLY), 0)
            signal.alarm(job.get("timeout", 120))
            status = 0
            try:
                import runpy

                runpy.run_path(path, run_name="__main__")
            except BaseException:  # noqa: BLE001  (reported as the program's failure)
                traceback.print_exc()
                status = 1
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(status)
        _, status = os.waitpid(pid, 0)
        with open(out_path, errors="replace") as f:
            printed = f.read()
        os.unlink(out_path)
        os.unlink(path)
        if len(printed) > 12000:  # a sanitizer report's first frames, and the end of a traceback
            printed = printed[:8000] + "\n...\n" + printed[-4000:]
        print(json.dumps({"name": job["name"], "status": status, "output": printed}), flush=True)


class Pool:
    """A few worker interpreters, each running one program at a time."""

    def __init__(self, workers, directory):
        self.procs = []
        for i in range(workers):
            cwd = os.path.join(directory, f"worker{i}")
            os.makedirs(cwd, exist_ok=True)
            self.procs.append(subprocess.Popen([sys.executable, os.path.abspath(__file__), "--worker"], cwd=cwd,
                                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                               env=environment()))

    def run(self, jobs):
        """Runs the jobs ({"name", "script"}), spread over the workers: the results in job order."""
        results = [None] * len(jobs)
        todo = list(enumerate(jobs))
        lock = threading.Lock()

        def serve(proc):
            while True:
                with lock:
                    if not todo:
                        return
                    i, job = todo.pop(0)
                proc.stdin.write(json.dumps(job) + "\n")
                proc.stdin.flush()
                line = proc.stdout.readline()
                if not line:
                    raise RuntimeError("an ownership sweep worker ended")
                results[i] = json.loads(line)

        threads = [threading.Thread(target=serve, args=(p,)) for p in self.procs]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if any(r is None for r in results):
            raise RuntimeError("an ownership sweep worker ended")
        return results

    def close(self):
        for p in self.procs:
            p.stdin.close()
            p.wait()


# Frames of the project's own code in a sanitizer report: the library, the module's runtime and bodies,
# and the generated entries. A build whose compiler cache rewrites paths names them relative to the
# build directory.
OWN_FRAME = re.compile(r"#\d+ 0x[0-9a-f]+ in (\S+?)(?:\(.*\))? ((?:" + re.escape(os.path.abspath(
    os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, os.pardir))) +
    r"|(?:\.\./)+)/?(?:src|python|include)/\S+|python/_pyvek\S+)")


def failure(result):
    """What went wrong in a program's run (None when it ended with "ok"): a short signature that
    tells failures apart, and the text that shows it."""
    out, status = result["output"], result["status"]
    asan = re.search(r"ERROR: AddressSanitizer: ([\w-]+)", out)
    if asan:
        frames = OWN_FRAME.findall(out)
        where = frames[0][0] if frames else "?"
        return f"AddressSanitizer {asan.group(1)} in {where}", out
    ubsan = re.search(r"runtime error: ([^\n]+)", out)
    if ubsan:
        what = re.sub(r"0x[0-9a-f]+|-?\d+", "N", ubsan.group(1))[:80]
        return f"UndefinedBehaviorSanitizer: {what}", out
    if os.WIFSIGNALED(status):
        return f"signal {os.WTERMSIG(status)}", out
    code = os.WEXITSTATUS(status)
    if code == 0 and out.rstrip().endswith("ok"):
        return None, out
    last = [line for line in out.strip().splitlines() if line and not line.startswith(" ")]
    last = last[-1] if last else f"exit status {code}"
    m = re.match(r"(\w+(?:\.\w+)*): (.*)", last)
    if m and m.group(1).endswith("Mismatch"):
        return "a read gives another value than without the deletes", out
    if m:
        text = re.sub(r"'[^']*'|0x[0-9a-f]+|\d+", "_", m.group(2))[:100]
        return f"{m.group(1)}: {text}", out
    return f"exit status {code}: {last[:100]}", out


def job(name, ops, seed=None, timeout=120):
    script, count = render(ops, seed)
    return {"name": name, "script": script, "timeout": timeout}, count


def sweep(pool, seeds, without=()):
    """Runs the programs of the seeds: (programs run, operations run, failures as
    [seed, signature, script, output])."""
    jobs, counts, programs = [], 0, {}
    for seed in seeds:
        ops = generate(seed, without=without)
        programs[seed] = ops
        j, n = job(f"p{seed}", ops, seed)
        jobs.append(j)
        counts += n
    failures = []
    for seed, j, result in zip(seeds, jobs, pool.run(jobs)):
        why, out = failure(result)
        if why:
            failures.append([seed, why, j["script"], out])
    return len(seeds), counts, failures


def minimise(pool, ops, why, budget=400):
    """The shortest program found (by removing operations, then making sets short and walks shallow)
    that fails as `why` says: its operations. Candidates run as many at a time as the pool has
    workers; the first that fails so, in order, is kept."""
    runs = 0

    def first_failing(candidates):
        nonlocal runs
        for at in range(0, len(candidates), len(pool.procs)):
            batch = candidates[at:at + len(pool.procs)]
            runs += len(batch)
            results = pool.run([job(f"min{runs}-{i}", c, timeout=60)[0] for i, c in enumerate(batch)])
            for candidate, result in zip(batch, results):
                if failure(result)[0] == why:
                    return candidate
            if runs >= budget:
                break
        return None

    n = 2
    while len(ops) >= 2 and runs < budget:
        size = max(1, len(ops) // n)
        found = first_failing([ops[:start] + ops[start + size:] for start in range(0, len(ops), size)])
        if found is not None:
            ops = found
            n = max(n - 1, 2)
        elif size == 1:
            break
        else:
            n = min(len(ops), n * 2)
    for i in range(len(ops)):
        for key, small in (("n", 3), ("k", 1)):
            op = ops[i]
            if op.params.get(key, 0) > small and runs < budget:
                candidate = list(ops)
                candidate[i] = Op(op.kind, op.args, dict(op.params, **{key: small}), op.outs)
                if first_failing([candidate]) is not None:
                    ops = candidate
    return ops


# ---- Long runs ---------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--seconds", type=float, default=600, help="how long to run programs")
    parser.add_argument("--seed", type=int, default=None, help="the first program's seed (default: from the clock)")
    parser.add_argument("--jobs", type=int, default=2, help="worker interpreters")
    parser.add_argument("--out", default="build/ownership", help="where failing programs are written")
    parser.add_argument("--minimise", type=int, default=400, help="runs spent shortening each new failure")
    args = parser.parse_args()
    if args.worker:
        worker()
        return 0
    seed = args.seed if args.seed is not None else int(time.time()) % 1000000 * 1000
    os.makedirs(args.out, exist_ok=True)
    end = time.monotonic() + args.seconds
    programs = operations = 0
    seen = {}
    first = seed
    with tempfile.TemporaryDirectory() as tmp:
        pool = Pool(args.jobs, tmp)
        try:
            while time.monotonic() < end:
                seeds = list(range(seed, seed + 4 * args.jobs))
                seed += len(seeds)
                n, ops, failures = sweep(pool, seeds)
                programs += n
                operations += ops
                for s, why, script, out in failures:
                    if why in seen:
                        continue
                    short = minimise(pool, generate(s), why, args.minimise) if args.minimise else generate(s)
                    path = os.path.join(args.out, f"failure-{len(seen) + 1}.py")
                    with open(path, "w") as f:
                        f.write(render(short, s)[0])
                    seen[why] = path
                    print(f"program {s} fails: {why}\n  shortened to {len(short)} operations: {path}", flush=True)
        finally:
            pool.close()
    print(f"ownership sweep: seeds {first}..{seed - 1}, {programs} programs, {operations} operations, "
          f"{len(seen)} distinct failures")
    for why, path in seen.items():
        print(f"  {why}: {path}")
    return 1 if seen else 0


if __name__ == "__main__":
    sys.exit(main())
