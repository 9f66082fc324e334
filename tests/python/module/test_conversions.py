"""Argument counts, argument conversions and their error texts, and result conversions."""
import math

import numpy as np
import pytest

import _pyvek
import _pyvek_twin as twin
import pyvek
import record_sweep

# The second module's TwinEcho takes one argument of each scalar type and writes back what the
# library function received: int, long, unsigned int, unsigned long, unsigned short, char, float,
# double, bool, enum vekTwinKind.
GOOD = [1, 2, 3, 4, 5, "a", 1.5, 2.5, True, 7]
TYPES = ["int", "long", "unsigned int", "unsigned long", "unsigned short", "char", "float", "double", "bool",
         "vekTwinKind"]


def echo(position, value):
    args = list(GOOD)
    args[position] = value
    return twin.TwinEcho(*args).split()[position]


@pytest.mark.parametrize("position, value, received", [
    (0, -2**31, "-2147483648"), (0, 2**31 - 1, "2147483647"), (0, True, "1"), (0, False, "0"),
    (1, -2**63, str(-2**63)), (1, 2**63 - 1, str(2**63 - 1)),
    (2, 2**32 - 1, "4294967295"), (3, 2**64 - 1, str(2**64 - 1)), (4, 65535, "65535"),
    (5, "", "0"), (5, "z", "122"), (5, -128, "-128"), (5, 127, "127"),
    (6, 3, "3"), (6, 3.4028234663852886e38, "3.40282347e+38"), (6, math.inf, "inf"), (6, -math.inf, "-inf"),
    (6, math.nan, "nan"), (7, 2**60, str(float(2**60)).replace(".0", "").replace("e+18", "e+18")),
    (7, 0.1, "0.10000000000000001"), (8, False, "0"), (9, 0, "0"),
])
def test_accepted_values(position, value, received):
    if position == 7 and value == 2**60:
        received = "%.17g" % float(2**60)
    assert echo(position, value) == received


@pytest.mark.parametrize("position, value, exc", [
    (0, 1.5, TypeError), (0, "1", TypeError), (0, None, TypeError), (0, 2**31, OverflowError),
    (0, -2**31 - 1, OverflowError),
    (1, 2**63, OverflowError), (1, 1.0, TypeError),
    (2, -1, OverflowError), (2, 2**32, OverflowError), (2, 1.0, TypeError),
    (3, -1, OverflowError), (3, 2**64, OverflowError),
    (4, 65536, OverflowError), (4, -1, OverflowError),
    (5, "ab", TypeError), (5, "é", TypeError), (5, 128, OverflowError), (5, -129, OverflowError), (5, b"a", TypeError),
    (6, "1.0", TypeError), (6, 1e39, OverflowError), (6, -1e39, OverflowError), (6, 10**400, TypeError),
    (7, 10**400, TypeError), (7, None, TypeError),
    (8, 1, TypeError), (8, 0, TypeError), (8, None, TypeError),
    (9, 1.0, TypeError), (9, 2**31, OverflowError),
])
def test_rejected_values_name_the_argument_and_its_type(position, value, exc):
    args = list(GOOD)
    args[position] = value
    with pytest.raises(exc) as info:
        twin.TwinEcho(*args)
    assert type(info.value) is exc
    assert str(info.value) == f"in method 'TwinEcho', argument {position + 1} of type '{TYPES[position]}'"


def test_a_typedef_the_module_describes_as_an_enumeration_converts_as_one():
    # vekAxis is a one-byte typedef whose values are the constants VEK_AXIS_X, _Y and _Z: it takes
    # them as numbers, as every enumeration does, and no character, which a char parameter would take.
    img = pyvek.CreateImageFromNumPy(np.arange(6, dtype=np.int32).reshape(2, 3), False)
    assert pyvek.FlipImage(img, pyvek.VEK_AXIS_X).AsNumPy().tolist() == [[2, 1, 0], [5, 4, 3]]
    assert pyvek.FlipImage(img, pyvek.VEK_AXIS_Y).AsNumPy().tolist() == [[3, 4, 5], [0, 1, 2]]
    for value in ("x", "\x01", b"x"):
        with pytest.raises(TypeError) as info:
            pyvek.FlipImage(img, value)
        assert str(info.value) == "in method 'FlipImage', argument 2 of type 'vekAxis'"


def test_float_subclasses_are_floats():
    class F(float):
        pass

    assert echo(7, F(0.5)) == "0.5"


def test_char_results_are_one_character_strings():
    assert twin.TwinNextChar("a") == "b"
    assert twin.TwinNextChar(126) == "\x7f"
    # Bytes above 127 come back as surrogate escapes.
    assert twin.TwinNextChar(-2) == "\udcff"


@pytest.mark.parametrize("call, text", [
    (lambda: _pyvek.FillBMap(None), "FillBMap expected 2 arguments, got 1"),
    (lambda: _pyvek.FillBMap(None, 1, 2), "FillBMap expected 2 arguments, got 3"),
    (lambda: _pyvek.IntArray_n_set(None), "IntArray_n_set expected 2 arguments, got 1"),
    (lambda: _pyvek.IntArray_attach(1), "attach expected 2 arguments, got 1"),
    (lambda: _pyvek.CreateIntArray(), "_pyvek.CreateIntArray() takes exactly one argument (0 given)"),
    (lambda: _pyvek.CreateIntArray(1, 2), "_pyvek.CreateIntArray() takes exactly one argument (2 given)"),
    (lambda: _pyvek.new_IntArray(1), "_pyvek.new_IntArray() takes no arguments (1 given)"),
    (lambda: _pyvek.ReadBMap(), "ReadBMap expected 1 argument, got 0"),
    (lambda: _pyvek.WriteBMap(None), "WriteBMap expected 2 arguments, got 1"),
])
def test_argument_count_texts(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


def test_keyword_arguments_are_refused():
    with pytest.raises(TypeError):
        _pyvek.FillBMap(bmap=None, value=1)


def test_record_arguments():
    s = pyvek.Set()
    with pytest.raises(TypeError, match=r"^in method 'SetToArray', argument 1 of type 'vekSet const \*'$"):
        pyvek.SetToArray(pyvek.IntArray())
    with pytest.raises(TypeError, match=r"^in method 'SetToArray', argument 1 of type 'vekSet const \*'$"):
        pyvek.SetToArray(object())
    # A bare record pointer stands for itself; None passes null.
    assert pyvek.SetToArray(s.this).n == 1
    assert pyvek.SetToArray(None).n == 0
    assert pyvek.SetConcat(None, None) is None


def test_records_passed_by_value():
    bb = pyvek.BoundingBox()
    bb.end.x, bb.end.y, bb.end.z = 1, 2, 3
    assert pyvek.BoundingBoxBoxVolume(bb) == 24
    with pytest.raises(ValueError) as info:
        pyvek.BoundingBoxBoxVolume(None)
    assert str(info.value) == ("invalid null reference in method 'BoundingBoxBoxVolume', argument 1 of type "
                               "'vekBoundingBox'")
    with pytest.raises(ValueError, match="argument 2 of type 'vekVoxel'"):
        pyvek.CentralizeBoundingBox(bb, None)
    with pytest.raises(TypeError, match="argument 2 of type 'vekVoxel'"):
        pyvek.CentralizeBoundingBox(bb, bb)


def test_records_returned_by_value_are_owned_copies():
    bb = pyvek.BoundingBox()
    bb.end.x = 9
    center = pyvek.Voxel()
    center.x = 100
    moved = pyvek.CentralizeBoundingBox(bb, center)
    assert isinstance(moved, pyvek.BoundingBox) and moved.this.own()
    assert (moved.begin.x, moved.end.x) == (95, 104)
    assert bb.end.x == 9


def test_text_results():
    # A string the library allocated for the result comes back as str (and is released).
    assert pyvek.FormattedTime(0.5) == "0.500000 ms"
    assert pyvek.FormattedTime(61001.0) == "1 min(s) 1 sec(s) 1 ms"
    arr = pyvek.FloatArray()
    assert pyvek.FloatArrayAsString(arr) == "[]"
    assert pyvek.NormalizationValue(256) == 4095


# ---- Overloaded entries ---------------------------------------------------------------------------

class Counted:
    """An argument whose `this` is a property that counts its reads and gives what `give` gives (or
    raises what it raises)."""

    def __init__(self, give):
        self.give, self.reads = give, 0

    @property
    def this(self):
        self.reads += 1
        return self.give()


def overloaded_calls(manifest):
    """Each form of each overloaded entry, with arguments made for it by the record sweep's builders:
    (entry, parameters, arguments)."""
    ns, made = record_sweep.child_namespace(manifest), record_sweep.creators(manifest)
    return [(e, params, [record_sweep.value_of(ns, manifest, made, e, p) for p in params])
            for e in manifest["entries"] if e.get("overloaded") for params in e["forms"]]


def outcome(result):
    return (result.dtype.str, result.shape, result.tolist()) if isinstance(result, np.ndarray) else result


def test_an_overloaded_entry_reads_each_arguments_this_once_and_runs_the_form_it_fits(manifest):
    calls = overloaded_calls(manifest)
    assert calls, "the module has no overloaded entry"
    seen = {}
    for e, params, args in calls:
        fn = getattr(_pyvek, e["name"])
        counted = [Counted(lambda a=a: a.this) if p["kind"] in ("pointer", "value", "output") else a
                   for p, a in zip(params, args)]
        got = outcome(fn(*counted))
        assert {c.reads for c in counted if isinstance(c, Counted)} == {1}, (e["name"], params)
        assert got == outcome(fn(*args)), e["name"]
        # Each form runs a body of its own: no two forms of an entry give one result.
        assert got not in seen.setdefault(e["name"], []), (e["name"], params)
        seen[e["name"]].append(got)


# An argument that no form takes, and what the call raises with it in place of a record.
REFUSED = {
    "a record of another type": (lambda: pyvek.Circular(1.5).this, TypeError, "Wrong number or type of arguments"),
    "no record": (lambda: 5, TypeError, "Wrong number or type of arguments"),
    "what its this raises": (lambda: {}["missing"], KeyError, "missing"),
}


@pytest.mark.parametrize("refused", REFUSED)
def test_an_overloaded_entry_refuses_an_argument_after_one_read_of_its_this(manifest, refused):
    give, exc, text = REFUSED[refused]
    for e, params, args in overloaded_calls(manifest):
        for k, p in enumerate(params):
            if p["kind"] not in ("pointer", "value"):  # an output takes anything as no starting value
                continue
            bad = Counted(give)
            with pytest.raises(exc, match=text):
                getattr(_pyvek, e["name"])(*args[:k], bad, *args[k + 1:])
            assert bad.reads == 1, (e["name"], params, k)
