"""A proxy handed out earlier refers to a live record, or refuses every further use: a view that
outlives a setter keeps the record the setter let go of, a record that a call consumed refuses with
ValueError (and so does every view read through it), a buffer that a refill replaced stays with
its views, a count beyond an array raises before the library reads, no call writes the offsets a
record's values are found by, and a data set follows the matrix it is given.

Each case runs in its own interpreter: without the rule, several of them read or write freed memory
and end the process."""
import re

import pytest

from conftest import run_python
from record_sweep import SANITIZER

PRELUDE = """
import ctypes, gc
import numpy as np
import _pyvek, pyvek

def image(values):
    return pyvek.CreateImageFromNumPy(np.ascontiguousarray(values, dtype=np.int32), False)

def fillers(shape=(32, 32)):
    # Records of the sizes that were released, holding a value no case writes.
    return [image(np.full(shape, -12345)) for _ in range(200)]

def values(pointer, n, ctype=ctypes.c_int):
    return list((ctype * n).from_address(int(pointer)))

def stale(call):
    # The type a stale object names when the call refuses it, or None when the call goes through.
    try:
        call()
    except ValueError as exc:
        m = re.fullmatch(r"stale reference(?: in method '\\w+', argument \\d+)?: its '([\\w *]+)' was released or "
                         r"replaced by an earlier call(?:; it (?:cannot be owned|has no address))?", str(exc))
        assert m, str(exc)
        return m.group(1)
    return None
"""


def run(body):
    proc = run_python("import re\n" + PRELUDE + body + "\nprint('ok')\n")
    assert not SANITIZER.search(proc.stderr), proc.stderr[-3000:]
    assert proc.returncode == 0, proc.stderr[-3000:]
    return proc.stdout


def test_the_reported_script_reads_the_old_label_map():
    out = run("""
img = pyvek.CreateImageFromNumPy(np.arange(1024, dtype=np.int32).reshape(32, 32), False)
F = pyvek.CreateImageForest(img, pyvek.Circular(1.0))
old = F.GetLabel()
F.SetLabel(pyvek.CreateImageFromNumPy(np.full((32, 32), 7, np.int32), False)); gc.collect()
junk = [pyvek.CreateImageFromNumPy(np.full((32, 32), -12345, np.int32), False) for _ in range(200)]
print(old.AsNumPy().sum())
""")
    # A new forest's labels are all 0; the filler images' values never show.
    assert out == "0\nok\n"


MAPS = ["Pathval", "Label", "Root", "Marker", "Pred"]


@pytest.mark.parametrize("read", ["method", "member"])
@pytest.mark.parametrize("role", MAPS)
def test_a_forest_map_replaced_by_a_setter_stays_with_its_views(role, read):
    run(f"""
F = pyvek.CreateImageForest(image(np.arange(1024).reshape(32, 32)), pyvek.Circular(1.0))
old = F.Get{role}() if {read == "method"} else F.{role.lower()}
before, val = old.AsNumPy().copy(), old.val
new = image(np.full((32, 32), 7))
F.Set{role}(new)
gc.collect()
junk = fillers()
# The old map keeps its values; the forest holds the new one, which the given proxy refers to.
assert (old.AsNumPy() == before).all() and values(val, 4) == before.ravel()[:4].tolist()
assert F.Get{role}().this == new.this and (F.Get{role}().AsNumPy() == 7).all()
# Writes through the old proxy reach the old map only: in place, then with another size.
old.FromNumPy(np.full((32, 32), 5, np.int32))
assert (old.AsNumPy() == 5).all() and values(val, 4) == [5] * 4
old.FromNumPy(np.full((40, 40), 6, np.int32))
assert old.AsNumPy().shape == (40, 40) and (old.AsNumPy() == 6).all() and values(val, 4) == [5] * 4
assert (F.Get{role}().AsNumPy() == 7).all() and all((j.AsNumPy() == -12345).all() for j in junk)
pyvek.WaterGrayForest(F, image(np.arange(1024).reshape(32, 32) + 1)) if "{role}" == "Pathval" else None
""")


def test_none_given_to_a_forest_setter_leaves_the_old_map_to_its_views():
    run("""
F = pyvek.CreateImageForest(image(np.arange(1024).reshape(32, 32)), pyvek.Circular(1.0))
root = F.GetRoot()
before = root.AsNumPy().copy()
F.SetRoot(None)
gc.collect()
junk = fillers()
assert F.GetRoot() is None and (root.AsNumPy() == before).all()
""")


def robot(tmp_path):
    """A robot over a 16 x 16 square on its background, with three seeds."""
    return f"""
gt = np.zeros((16, 16), np.int32); gt[4:12, 4:12] = 255
pyvek.WriteImageByExt(image(np.where(gt > 0, 180, 20)), {str(tmp_path / "o.pgm")!r})
pyvek.WriteImageByExt(image(gt), {str(tmp_path / "g.pgm")!r})
bot = pyvek.CreateRobot({str(tmp_path / "o.pgm")!r}, {str(tmp_path / "g.pgm")!r}, 3, 0.9)
bot.setSeeds(pyvek.CreateLabeledSetFromCoord(np.array([17, 40, 200], np.int32), np.array([1, 2, 1], np.int32)))
"""


@pytest.mark.parametrize("member, setter, value, read", [
    ("orig", "setOrig", "image(np.full((16, 16), 3))", "x.AsNumPy().tolist()"),
    ("gt_img", "setGt", "image(np.full((16, 16), 3))", "x.AsNumPy().tolist()"),
    ("segm", "setSegm", "None", "x.AsNumPy().tolist()"),
    ("error", "setError", "image(np.full((16, 16), 3))", "x.AsNumPy().tolist()"),
    ("seeds", "setSeeds", "None", "sorted(x.AsDict().items())"),
    ("mrk_radius", "setMarkerRadius", "pyvek.Circular(3.0)", "[x.n] + [x[i] for i in range(x.n)]"),
    ("limit_mrk_rad", "setMarkerMaxRadius", "pyvek.Circular(1.0)", "[x.n] + [x[i] for i in range(x.n)]"),
])
def test_a_robot_member_replaced_by_a_setter_stays_with_its_views(tmp_path, member, setter, value, read):
    run(robot(tmp_path) + f"""
x = bot.{member}
deeper = x.next if {member == "seeds"} else None
before = {read}, deeper and (deeper.elem, deeper.label)
bot.{setter}({value})
gc.collect()
junk = fillers((16, 16)) + [pyvek.CreateLabeledSetFromCoord(np.full(3, -12345, np.int32), np.full(3, -12345, np.int32))
                             for _ in range(100)]
# The old member keeps its values, the views read through it too; the robot holds the new one.
assert ({read}, deeper and (deeper.elem, deeper.label)) == before
assert {value} is None or {member == "seeds"} or bot.{member}.this != x.this
""")


@pytest.mark.parametrize("before, member, call, released", [
    # The seeds go, and so do the views read through them.
    ("", "seeds", "pyvek.ResetRobotSegmentation(bot)", True),
    # An error image of another domain than the segmentation's is made anew ...
    ("bot.setSegm(image(gt)); bot.setError(image(np.zeros((8, 8))))", "error", "pyvek.RobotUpdateError(bot)", True),
    # ... one of the same domain is written in place: its views read the new errors.
    ("bot.setSegm(image(gt)); bot.setError(image(np.zeros((16, 16))))", "error", "pyvek.RobotUpdateError(bot)", False),
])
def test_a_robot_member_a_call_released_refuses_every_further_use(tmp_path, before, member, call, released):
    run(robot(tmp_path) + f"""
{before}
x = bot.{member}
deeper = x.next if {member == "seeds"} else x.val
{call}
gc.collect()
junk = fillers((16, 16)) + [pyvek.CreateLabeledSetFromCoord(np.full(3, -12345, np.int32), np.full(3, -12345, np.int32))
                             for _ in range(100)]
if {released}:
    for use in (lambda: int(x.this), lambda: int(deeper.this if hasattr(deeper, "this") else deeper),
                lambda: x.AsDict() if {member == "seeds"} else x.AsNumPy()):
        assert stale(use) in ("vekLabeledSet *", "vekImage *", "int *")
else:
    assert (x.AsNumPy() == bot.error.AsNumPy()).all() and values(deeper, 4) == bot.error.AsNumPy().ravel()[:4].tolist()
assert all((j.AsNumPy() == -12345).all() for j in junk[:200])
""")


OUTPUTS = {
    # The head node is released: its element comes first in the list, the rest of the set after it.
    "RemoveSet": ("result = pyvek.RemoveSet(S)", "result[0] == 3 and result[1].AsNumPy().tolist() == [2, 1]"),
    # The set is replaced by the border of the result (none when nothing is left).
    "DilateBin": ("result = pyvek.DilateBin(mask, S, 2.0)", "isinstance(result[0], pyvek.Image)"),
    "ErodeBin": ("result = pyvek.ErodeBin(mask, S, 2.0)", "isinstance(result[0], pyvek.Image)"),
    "MaskImageToSet": ("result = pyvek.MaskImageToSet(mask, S)", "len(result) == 1 and result[0].AsNumPy().size > 3"),
}


@pytest.mark.parametrize("entry", sorted(OUTPUTS))
def test_a_set_given_to_an_output_argument_refuses_every_further_use(entry):
    call, check = OUTPUTS[entry]
    run(f"""
m = np.zeros((32, 32), np.int32); m[8:24, 8:24] = 1
mask = image(m)
S = pyvek.CreateSetFromList([1, 2, 3])
second, third = S.next, S.next.next
{call}
gc.collect()
junk = [pyvek.CreateSetFromList([-12345] * 3) for _ in range(200)]
assert {check}
# The given set and the views read through it refuse, as its address does; nothing else changed.
for use in (lambda: S.elem, lambda: S.AsNumPy(), lambda: second.elem, lambda: third.next, lambda: int(S.this),
            lambda: pyvek.RemoveSet(S), lambda: S.acquire(), lambda: _pyvek.delete_Set(S)):
    assert stale(use) == "vekSet *"
assert "(stale)" in repr(S.this) and not S.this.own()
assert all(j.AsNumPy().tolist() == [-12345] * 3 for j in junk)
""")


def test_an_output_the_call_leaves_at_its_address_comes_back_live():
    # MaskImageToSet adds the mask's voxels at the head of the set it is given: with none to add, the
    # set it hands back is the very record it was given. The objects given for it are done with (an
    # output consumes its starting value) and refuse; the one handed back at that address is live.
    run("""
S = pyvek.CreateSetFromList([1, 2])
n, address = S.next, int(S.this)
out = pyvek.MaskImageToSet(image(np.zeros((4, 4))), S)
assert int(out[0].this) == address and out[0].AsNumPy().tolist() == [2, 1]
assert stale(lambda: S.elem) == stale(lambda: n.elem) == "vekSet *"
# With a voxel to add, the given nodes follow it.
m = np.zeros((4, 4)); m[1, 1] = 1
S = pyvek.CreateSetFromList([1, 2])
address = int(S.this)
out = pyvek.MaskImageToSet(image(m), S)
assert out[0].AsNumPy().tolist() == [5, 2, 1] and int(out[0].next.this) == address
assert stale(lambda: S.elem) == "vekSet *" and out[0].next.elem == 2
""")


# Every entry with outputs, called with a starting value for each (`starts`, made before `call`, which
# leaves the entry's list in `result`). The library extends such a value, releases it, or sets the
# output anew; in the last case the entry releases it: no call leaks what it was given.
STARTED = {
    "GetLabeledPathSides": ("starts = [pyvek.CreateSetFromList(list(range(100))) for _ in range(2)]",
                            "result = pyvek.GetLabeledPathSides(label, path, *starts)"),
    # Without a path the library leaves both outputs as they were: the list returns them.
    "GetLabeledPathSides, no path": ("starts = [pyvek.CreateSetFromList([1, 2]) for _ in range(2)]",
                                     "result = pyvek.GetLabeledPathSides(label, None, *starts)"),
    "MaskImageToSet": ("starts = [pyvek.CreateSetFromList([1, 2])]", "result = pyvek.MaskImageToSet(mask, *starts)"),
    "RemoveSet": ("starts = [pyvek.CreateSetFromList([1, 2, 3])]", "result = pyvek.RemoveSet(*starts)"),
    "ErodeBin": ("starts = [pyvek.CreateSetFromList([0, 1])]", "result = pyvek.ErodeBin(mask, starts[0], 2.0)"),
    "DilateBin": ("starts = [pyvek.CreateSetFromList([0, 1])]", "result = pyvek.DilateBin(mask, starts[0], 2.0)"),
    "MSSkel2D": ("starts = [grid(), grid()]", "result = pyvek.MSSkel2D(mask, None, pyvek.VEK_INTERIOR, *starts)"),
    "EuclDistTrans": ("starts = [grid(), grid(), grid()]",
                      "result = pyvek.EuclDistTrans(mask, None, pyvek.VEK_INTERIOR, *starts)"),
    "GeodesicDistTransFromSet": ("starts = [grid()]", "result = pyvek.GeodesicDistTransFromSet(mask, "
                                                      "pyvek.CreateSetFromList([300]), *starts)"),
    "GridSamplingOnDomes": ("starts = [grid()]", "result = pyvek.GridSamplingOnDomes(mask, mask, 4, 1.0, *starts)"),
    "SplitDataSetAt": ("starts = [pyvek.CreateDataSetFromNumPy(np.ones((3, 2), np.float32), None) for _ in range(2)]",
                       "result = pyvek.SplitDataSetAt(Z, 2, *starts)"),
    "AlignBrainByMSP": ("starts = [pyvek.AlignBrainByMSP(volume, None)[1]]",
                        "result = pyvek.AlignBrainByMSP(volume, *starts)"),
    "BrainMRIPreProcessing": ("starts = [pyvek.AlignBrainByMSP(volume, None)[1]]",
                              "result = pyvek.BrainMRIPreProcessing(volume, 0, None, None, None, None, True, True, "
                              "False, True, *starts)"),
    # Without the alignment the library leaves the output as it was: the list returns it.
    "BrainMRIPreProcessing, no alignment": ("starts = [pyvek.AlignBrainByMSP(volume, None)[1]]",
                                            "result = pyvek.BrainMRIPreProcessing(volume, 0, None, None, None, None, "
                                            "True, True, True, True, *starts)"),
}


def test_what_an_output_started_with_is_released_or_handed_back(manifest, tmp_path):
    with_outputs = {e["name"] for e in manifest["entries"] if any(p["kind"] == "output" for p in e.get("params", []))}
    assert with_outputs <= {case.split(",")[0] for case in STARTED}
    cases = "".join(f"\n{starts}\naddresses = [address(s) for s in starts]\n{call}\n"
                    f"check({case!r}, addresses, result)\n" for case, (starts, call) in STARTED.items())
    run(f"""
import os
os.chdir({str(tmp_path)!r})  # the domes leave debug images in tmp/
owned = ctypes.CDLL(None).__sanitizer_get_ownership
owned.argtypes, owned.restype = [ctypes.c_void_p], ctypes.c_int

def address(record):
    return int(getattr(record, "this", record))

def reached(result):
    # The addresses the result list holds, and every node of its sets.
    out = set()
    for r in result:
        node = None if isinstance(r, int) else r
        while node is not None:
            out.add(address(node))
            node = node.next if isinstance(node, pyvek.Set) else None
    return out

def check(case, addresses, result):
    for a in addresses:
        # Freed blocks stay quarantined: a released start is no block any more.
        assert not owned(a) or a in reached(result), (case, "leaks what it started with")

m = np.zeros((24, 24), np.int32); m[6:18, 6:18] = 1
mask = image(m)
label = image(np.arange(100).reshape(10, 10) % 10 < 5)
path = pyvek.CreateSetFromList([25, 35, 45, 55, 65, 75])
Z = pyvek.CreateDataSetFromNumPy(np.arange(8, dtype=np.float32).reshape(4, 2), None)
v = np.zeros((12, 16, 16), np.int32); v[3:9, 4:12, 5:11] = 100
volume = pyvek.CreateImageFromNumPy(v, True)
def grid():
    return image(np.zeros((24, 24)))
{cases}
""")


def test_outputs_given_starting_sets_keep_memory_bounded():
    # The sanitizer's allocator counts the bytes allocated and not yet freed: the library's blocks
    # and, with PYTHONMALLOC=malloc, Python's objects, while the memory it holds back for its own use
    # (quarantine, shadow) is not counted. tracemalloc would see Python's allocations only, and the
    # resident size under the sanitizer never comes down. Each call drops 2 x 100 set nodes when
    # leaked: 2000 calls would keep 6.4 MB at the least.
    run("""
allocated = ctypes.CDLL(None).__sanitizer_get_current_allocated_bytes
allocated.restype = ctypes.c_size_t
label = image(np.arange(100).reshape(10, 10) % 10 < 5)
path = pyvek.CreateSetFromList([25, 35, 45, 55, 65, 75])
elements = list(range(100))
def calls(n):
    for _ in range(n):
        pyvek.GetLabeledPathSides(label, path, pyvek.CreateSetFromList(elements), pyvek.CreateSetFromList(elements))
    gc.collect()
calls(200)
before = allocated()
calls(2000)
grown = allocated() - before
assert grown < 1_000_000, grown
""")


def test_an_output_message_names_the_entry_and_the_type():
    out = run("""
S = pyvek.CreateSetFromList([4, 5])
pyvek.RemoveSet(S)
for call in (lambda: S.elem, lambda: pyvek.SetToArray(S), lambda: pyvek.RemoveSet(S)):
    try:
        call()
    except ValueError as exc:
        print(exc)
""")
    assert out.splitlines()[:3] == [
        "stale reference in method 'Set_elem_get', argument 1: its 'vekSet *' was released or replaced by an "
        "earlier call",
        "stale reference in method 'SetToArray', argument 1: its 'vekSet *' was released or replaced by an "
        "earlier call",
        # Given again as an output's starting value.
        "stale reference in method 'RemoveSet', argument 1: its 'vekSet *' was released or replaced by an "
        "earlier call"]


REFILLS = {
    # class, maker, item ctype, the refill of another size, the refill of the same size
    "IntArray": ("pyvek.CreateIntArrayFromNumPy(np.arange(8, dtype=np.int32))", "ctypes.c_int",
                 "np.arange(100, dtype=np.int32)", "np.arange(8, dtype=np.int32) + 50"),
    "FloatArray": ("pyvek.CreateFloatArrayFromNumPy(np.arange(8, dtype=np.float32))", "ctypes.c_float",
                   "np.arange(3, dtype=np.float32)", "np.arange(8, dtype=np.float32) + 50"),
    "DblArray": ("pyvek.CreateDblArrayFromNumPy(np.arange(8.0))", "ctypes.c_double", "np.arange(100.0)",
                 "np.arange(8.0) + 50"),
    "Image": ("image(np.arange(8).reshape(2, 4))", "ctypes.c_int", "np.arange(100, dtype=np.int32).reshape(10, 10)",
              "np.arange(8, dtype=np.int32).reshape(4, 2) + 50"),
    "FImage": ("pyvek.ImageToFImage(image(np.arange(8).reshape(2, 4)))", "ctypes.c_float",
               "np.arange(100, dtype=np.float32).reshape(10, 10)", "np.arange(8, dtype=np.float32).reshape(2, 4) + 50"),
    "Matrix": ("pyvek.Matrix()", "ctypes.c_float", "np.arange(30, dtype=np.float32).reshape(10, 3)",
               "np.arange(8, dtype=np.float32).reshape(2, 4) + 50"),
    "DoubleMatrix": ("pyvek.DoubleMatrix()", "ctypes.c_double", "np.arange(30.0).reshape(3, 10)",
                     "np.arange(8.0).reshape(2, 4) + 50"),
    "IntMatrix": ("pyvek.IntMatrix()", "ctypes.c_int", "np.arange(30, dtype=np.int32).reshape(15, 2)",
                  "np.arange(8, dtype=np.int32).reshape(2, 4) + 50"),
}


@pytest.mark.parametrize("klass", sorted(REFILLS))
def test_a_buffer_a_refill_replaced_stays_with_its_views(klass):
    maker, ctype, other, same = REFILLS[klass]
    run(f"""
r = {maker}
if {klass.endswith("Matrix")}:
    r.FromNumPy(np.arange(8).reshape(2, 4).astype(({same}).dtype))
p = r.val
assert values(p, 8, {ctype}) == list(range(8))
# A refill of the same size overwrites in place: the view shows the new values.
r.FromNumPy({same})
assert values(p, 8, {ctype}) == list(range(50, 58))
# One of another size gives the record a new buffer; the view keeps the old one and its values.
r.FromNumPy({other})
gc.collect()
junk = fillers((2, 4))
assert values(p, 8, {ctype}) == list(range(50, 58)) and int(r.val) != int(p)
assert r.AsNumPy().tolist() == ({other}).tolist()
del r
gc.collect()
assert values(p, 8, {ctype}) == list(range(50, 58))
""")


def test_an_old_buffer_given_to_an_entry_is_the_old_array():
    out = run("""
X = np.array([[0.0, 0.1], [0.2, 0.1], [5.0, 5.1], [5.2, 4.9]])
D = pyvek.CreateDblArrayFromNumPy(X.ravel())
Y = pyvek.CreateIntArrayFromNumPy(np.array([0, 0, 1, 1], np.int32))
p = D.val
D.FromNumPy(np.full(1000, 9.0))
gc.collect()
junk = [pyvek.CreateDblArrayFromNumPy(np.full(8, -12345.0)) for _ in range(200)]
L = pyvek.LMCompAnalysis(p, Y.val, None, 4, 2, 1, 1, 0.1, 5, False)
again = pyvek.LMCompAnalysis(pyvek.CreateDblArrayFromNumPy(X.ravel()).val, Y.val, None, 4, 2, 1, 1, 0.1, 5, False)
assert values(L, 2, ctypes.c_double) == values(again, 2, ctypes.c_double)
""")
    assert out.endswith("ok\n")


@pytest.mark.parametrize("call, message", [
    ("pyvek.LMCompAnalysis(D.val, Y.val, None, 100000, 2, 1, 1, 0.1, 1, False)",
     "LMCompAnalysis: argument 1 (data) points to 8 elements, the call reads 200000"),
    ("pyvek.LMCompAnalysis(D.val, Y.val, None, 4, 2, 1, 1, 0.1, 1, False)",
     "LMCompAnalysis: argument 2 (label) points to 2 elements, the call reads 4"),
    ("pyvek.LMCompAnalysis(D.val, Y4.val, D.val, 4, 2, 5, 1, 0.1, 1, False)",
     "LMCompAnalysis: argument 3 (L_in) points to 8 elements, the call reads 10"),
    ("pyvek.KernelLMCA(D.val, Y4.val, 4, 1, 1, 1.0, 0.1, 1, False)",
     "KernelLMCA: argument 1 (gram) points to 8 elements, the call reads 16"),
    ("pyvek.KernelLMCA(pyvek.CreateDblArrayFromNumPy(np.eye(4).ravel()).val, Y.val, 4, 1, 1, 1.0, 0.1, 1, False)",
     "KernelLMCA: argument 2 (label) points to 2 elements, the call reads 4"),
    ("pyvek.BalancedRandomSubsampling(Y.val, 3, 1, 1)",
     "BalancedRandomSubsampling: argument 1 (labels) points to 2 elements, the call reads 3"),
    ("pyvek.MaxAdjShifts(pyvek.Circular(1.0), pyvek.CreateIntArray(0).val, Y.val, Y.val)",
     "MaxAdjShifts: argument 2 (dx) points to 0 elements, the call reads 1"),
    ("pyvek.MReLU(pyvek.CreateMImageFromNumPy(np.ones((2, 2, 3), np.float32)), F.val, False)",
     "MReLU: argument 2 (bias) points to 2 elements, the call reads 3"),
    # One bias per band of every image of the array.
    ("pyvek.MReLUArray(pyvek.MatrixToMImageArray(M, 2, 2, 2, 1, 3, 'r'), F.val, True)",
     "MReLUArray: argument 2 (bias) points to 2 elements, the call reads 3"),
])
def test_a_count_beyond_an_array_raises_before_the_library_reads(call, message):
    run(f"""
M = pyvek.Matrix()
M.FromNumPy(np.ones((3, 8), np.float32))
D = pyvek.CreateDblArrayFromNumPy(np.arange(8.0))
Y = pyvek.CreateIntArrayFromNumPy(np.array([0, 1], np.int32))
Y4 = pyvek.CreateIntArrayFromNumPy(np.array([0, 0, 1, 1], np.int32))
F = pyvek.CreateFloatArrayFromNumPy(np.ones(2, np.float32))
try:
    {call}
    raise AssertionError("no error")
except RuntimeError as exc:
    assert str(exc) == {message!r}, str(exc)
""")


# The offsets by which the library finds a record's values (an image's rows and slices, a matrix's
# rows) are read through a view, never written: a call that writes numbers through its pointer
# argument refuses such a view, whatever the entry. (view, the call, its argument that names the view)
OFFSET_WRITES = [
    ("img.tby", "ObjectBorderBitMap(label, A, img.tby)", "3 (n_border_spels)"),
    ("img.tbz", "MaxAdjShifts(A, img.tbz, d.val, d.val)", "2 (dx)"),
    ("fimg.tby", "MaxAdjShifts(A, d.val, fimg.tby, d.val)", "3 (dy)"),
    ("mimg.tby", "MaxAdjShifts(A, d.val, d.val, mimg.tby)", "4 (dz)"),
    ("imat.tbrow", "CalcGrayImageHistForLabels(label, label, 4, 40, True, imat.tbrow)", "6 (n_hists_out)"),
]


def test_no_call_writes_the_offsets_a_record_is_indexed_by():
    run(f"""
img = image(np.arange(12).reshape(1, 12))
fimg, mimg, imat = pyvek.CreateFImage(12, 3, 1), pyvek.CreateMImage(12, 3, 1, 2), pyvek.CreateIntMatrix(2, 3)
label = image(np.pad(np.ones((30, 30)), 1))
A, d = pyvek.Circular(1.0), pyvek.CreateIntArray(1)
def offsets():
    return [values(eval(view), 1) for view, _, _ in {OFFSET_WRITES!r}]
before = offsets()
for view, call, argument in {OFFSET_WRITES!r}:
    try:
        eval("pyvek." + call)
        raise AssertionError(call + ": no error")
    except ValueError as exc:
        entry = call[:call.index('(')]
        assert str(exc) == f"in method '{{entry}}', argument {{argument}} points to the offsets its record's values " \\
                           "are found by, which no call writes: give a copy", str(exc)
assert offsets() == before
# The image still finds its last voxel, and the same call writes a vector of its own.
assert img.ImgVal(11, 0, 0) == 11
pyvek.ObjectBorderBitMap(label, A, d.val)
assert d.AsNumPy().tolist() == [4 * 30 - 4]
# A call that only reads numbers takes the offsets.
assert pyvek.BalancedRandomSubsampling(fimg.tby, 3, 1, 1).nsamples == 3
""")


# Pointers the module hands out carry the count the library gives them, which an entry that reads a
# stated count checks: (call, message).
HANDED_OUT = [
    # Arrays the library makes: a filter's weights per displacement, a transform of d_out x d, an
    # embedding of dim_out x n.
    ("pyvek.MReLU(B64, pyvek.GaborFilter(pyvek.Circular(1.0), 0.0, 0.25, 1, 1), False)",
     "MReLU: argument 2 (bias) points to 5 elements, the call reads 64"),
    ("pyvek.LMCompAnalysis(D.val, Y4.val, pyvek.LMCompAnalysis(D.val, Y4.val, None, 4, 2, 1, 1, 0.1, 1, False), "
     "4, 2, 2, 1, 0.1, 1, False)",
     "LMCompAnalysis: argument 3 (L_in) points to 2 elements, the call reads 4"),
    ("pyvek.KernelLMCA(pyvek.KernelLMCA(G.val, Y4.val, 4, 1, 1, 1.0, 0.1, 1, False), Y4.val, 4, 1, 1, 1.0, 0.1, 1, "
     "False)",
     "KernelLMCA: argument 1 (gram) points to 4 elements, the call reads 16"),
    # The elements of a record's array hold what its counts say: a sample's features, a band's weights;
    # a sample's projection, a row of its data set's projection matrix, holds the matrix's columns.
    ("pyvek.MReLU(B64, Z.sample.feat, False)", "MReLU: argument 2 (bias) points to 2 elements, the call reads 64"),
    ("pyvek.LMCompAnalysis(D.val, Y4.val, Z.sample.projection, 4, 2, 2, 1, 0.1, 1, False)",
     "LMCompAnalysis: argument 3 (L_in) points to 2 elements, the call reads 4"),
    ("pyvek.MReLU(B64, pyvek.GaussianMKernel2D(1.0, 1.0, 2).weight.val, False)",
     "MReLU: argument 2 (bias) points to 5 elements, the call reads 64"),
    # A vector whose length nothing tells is not read blind.
    ("pyvek.MReLU(B64, S.feat, False)", "MReLU: argument 2 (bias) points to an unknown number of elements, the call "
                                        "reads 64"),
    ("pyvek.LMCompAnalysis(D.val, Y4.val, S.projection, 4, 2, 1, 1, 0.1, 1, False)",
     "LMCompAnalysis: argument 3 (L_in) points to an unknown number of elements, the call reads 2"),
]


def test_pointers_the_module_hands_out_carry_their_lengths():
    run(f"""
D = pyvek.CreateDblArrayFromNumPy(np.arange(8.0))
Y4 = pyvek.CreateIntArrayFromNumPy(np.array([0, 0, 1, 1], np.int32))
G = pyvek.CreateDblArrayFromNumPy(np.eye(4).ravel())
B64 = pyvek.CreateMImageFromNumPy(np.ones((2, 2, 64), np.float32))
Z = pyvek.CreateDataSetFromNumPy(np.arange(8, dtype=np.float32).reshape(4, 2), np.array([1, 1, 2, 2], np.int32))
P = pyvek.DoubleMatrix()
P.FromNumPy(np.ones((4, 2)))
Z.projection = P
S = pyvek.Sample()
S.feat = pyvek.CreateFloatArrayFromNumPy(np.ones(2, np.float32)).val
S.projection = D.val
for call, message in {HANDED_OUT!r}:
    try:
        eval(call)
        raise AssertionError(call + ": no error")
    except RuntimeError as exc:
        assert str(exc) == message, str(exc)
""")


def test_a_sample_s_features_and_projection_carry_their_data_set_s_counts():
    run("""
Z = pyvek.CreateDataSetFromNumPy(np.arange(8, dtype=np.float32).reshape(4, 2), np.array([1, 1, 2, 2], np.int32))
# A sample's feature vector holds the data set's nfeats features, as the view of its sample tells.
bias = Z.sample.feat
out = pyvek.MReLU(pyvek.CreateMImageFromNumPy(np.ones((2, 2, 2), np.float32)), bias, False)
assert out.AsNumPy().reshape(-1, 2).tolist() == [[1.0, 2.0]] * 4
# Its projection, a row of the data set's projection matrix, holds the matrix's columns: a map of one
# output dimension for a metric learned over points of two.
P = pyvek.DoubleMatrix()
P.FromNumPy(np.array([[0.5, 1.0], [1, 1], [2, 2], [3, 3]]))
Z.projection = P
D = pyvek.CreateDblArrayFromNumPy(np.array([0, 0, 1, 1, 0.5, 0.5, 1.5, 1.5]))
Y = pyvek.CreateIntArrayFromNumPy(np.array([0, 1, 0, 1], np.int32))
L = pyvek.LMCompAnalysis(D.val, Y.val, Z.sample.projection, 4, 2, 1, 1, 0.1, 5, False)
same = pyvek.LMCompAnalysis(D.val, Y.val, pyvek.CreateDblArrayFromNumPy(np.array([0.5, 1.0])).val, 4, 2, 1, 1, 0.1, 5,
                            False)
assert values(L, 2, ctypes.c_double) == values(same, 2, ctypes.c_double)
""")


def test_a_data_set_trains_on_the_matrix_it_is_given():
    out = run("""
y = np.array([1, 1, 2, 2], np.int32)
def trained(Z):
    Z.SetStatus(np.full(4, pyvek.VEK_TRAIN, np.int32))
    G = pyvek.CreateCplGraph(Z)
    pyvek.SupTrain(G)
    T = pyvek.CreateDataSetFromNumPy(np.array([[0.5], [10.5]], np.float32), np.array([1, 2], np.int32))
    T.SetStatus(np.full(2, pyvek.VEK_TEST, np.int32))
    pyvek.Classify(G, T)
    return T.GetLabels().tolist()
new = np.array([[10], [11], [0], [1]], np.float32)
Z = pyvek.CreateDataSetFromNumPy(np.array([[0], [1], [10], [11]], np.float32), y)
old = Z.data
M = pyvek.Matrix()
M.FromNumPy(new)
Z.data = M
gc.collect()
assert Z.GetData().tolist() == new.tolist()
assert trained(Z) == trained(pyvek.CreateDataSetFromNumPy(new, y)) == [2, 1]
# The former matrix is left alone: a view read before still reads it.
assert old.AsNumPy().ravel().tolist() == [0, 1, 10, 11]
# A matrix of another shape is refused with SetData's message, and nothing changes.
for shape in ((3, 1), (4, 2)):
    W = pyvek.Matrix()
    W.FromNumPy(np.zeros(shape, np.float32))
    try:
        Z.data = W
        raise AssertionError("no error")
    except RuntimeError as exc:
        assert str(exc) == "Input must be the same size as the previously set data"
    assert W.this.own() and Z.GetData().tolist() == new.tolist()
# Samples follow the projection too.
P = pyvek.DoubleMatrix()
P.FromNumPy(np.arange(8.0).reshape(4, 2))
Z.projection = P
assert Z.GetProjection().tolist() == np.arange(8.0).reshape(4, 2).tolist()
P2 = pyvek.DoubleMatrix()
P2.FromNumPy(np.zeros((3, 2)))
try:
    Z.projection = P2
    raise AssertionError("no error")
except RuntimeError as exc:
    assert str(exc) == "DataSet_projection_set: the matrix has 3 rows for 4 samples"
""")
    assert out.endswith("ok\n")


def test_a_data_set_without_sample_records_takes_its_matrices():
    # No sample has a vector to point at the rows: the matrices are only stored.
    run("""
Z = pyvek.CreateDataSetFromNumPy(np.arange(8, dtype=np.float32).reshape(4, 2), np.array([1, 1, 2, 2], np.int32))
Z.sample = None
M = pyvek.Matrix()
M.FromNumPy(np.ones((4, 2), np.float32))
P = pyvek.DoubleMatrix()
P.FromNumPy(np.ones((4, 3)))
Z.data, Z.projection = M, P
assert Z.sample is None and Z.data.this == M.this and Z.projection.this == P.this and not M.this.own()
""")


def test_a_deleted_record_and_its_views_refuse():
    run("""
a = pyvek.CreateIntArray(3)
v = a.val
_pyvek.delete_IntArray(a)
for use in (lambda: a.n, lambda: a.AsNumPy(), lambda: int(v), lambda: _pyvek.delete_IntArray(a),
            lambda: pyvek.MaxAdjShifts(pyvek.Circular(1.0), v, v, v)):
    assert stale(use) in ("vekIntArray *", "int *")
""")


def test_a_taken_over_member_value_lives_through_its_record():
    run("""
s, t = pyvek.Set(), pyvek.Set()
s.elem, t.elem = 3, 4
s.next = t
del s
gc.collect()
# t now belongs to the first set, which lives as long as t does.
assert t.elem == 4 and not t.this.own()
""")
