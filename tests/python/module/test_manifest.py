"""Checks over every entry the generator describes, without calling the library."""
import os
import tempfile

import pytest

import _pyvek

SCALAR_SAMPLES = {
    "int": [0, -7, 2**31 - 1], "long": [0, -2**40, 2**63 - 1], "longlong": [0, 2**50], "uint": [0, 2**32 - 1],
    "ulong": [0, 2**64 - 1], "ushort": [0, 65535], "char": ["", "a"], "float": [0.0, 1.5, -2.25],
    "double": [0.0, 0.1], "bool": [True, False], "enum": [0, 3],
}
WRONG = {"int": 1.5, "long": "1", "longlong": None, "uint": -1, "ulong": -1, "ushort": 2**16, "char": "ab",
         "float": "x", "double": None, "bool": 1, "enum": 0.5, "text": 1.5}


def entries(manifest, *kinds):
    return [e for e in manifest["entries"] if e["kind"] in kinds]


def class_of_key(manifest):
    return {f"_p_{c['record']}": c["name"] for c in manifest["classes"]}


ARCH_TEXT = ('{"stdev_factor": 0.1, "nlayers": 1, "layer1": {"conv": {"kernel_size": [3, 3, 1], '
             '"dilation_rate": [1, 1, 1], "nkernels_per_image": 2, "nkernels_per_marker": 2, "noutput_channels": 2}, '
             '"relu": true, "pooling": {"type": "no_pool", "size": [1, 1, 1], "stride": 1}}}')
_kept = []


def flim_layer():
    """A layer read from a one-layer architecture (a record type without a class of its own)."""
    path = os.path.join(tempfile.mkdtemp(), "arch.json")
    with open(path, "w") as f:
        f.write(ARCH_TEXT)
    arch = _pyvek.ReadFLIMArch(path)
    _kept.append(arch)
    return _pyvek.FLIMArch_layer_get(arch)


# Records passed by value whose type has no class: made from what holds one.
VALUE_MAKERS = {"_p_vekFLIMLayer": flim_layer}


def harmless(manifest, param):
    """A value that converts without reaching the library."""
    kind = param["kind"]
    if kind in SCALAR_SAMPLES:
        return SCALAR_SAMPLES[kind][0]
    if kind == "text":
        return "x"
    if kind == "value" and param["key"] in VALUE_MAKERS:
        return VALUE_MAKERS[param["key"]]()
    if kind == "value" or param.get("required"):
        return getattr(_pyvek, "new_" + class_of_key(manifest)[param["key"]])()
    return None


def call(entry, args):
    if entry["style"] == "O":
        return getattr(_pyvek, entry["name"])(args[0])
    return getattr(_pyvek, entry["name"])(*args)


def single_form(manifest, *kinds):
    """The entries of these kinds with one set of parameters (overloaded entries dispatch)."""
    return [e for e in entries(manifest, *kinds) if not e.get("overloaded")]


def other_record(key):
    return _pyvek.new_IntArray() if key != "_p_vekIntArray" else _pyvek.new_Voxel()


def test_tuple_entries_check_their_counts(manifest):
    for e in single_form(manifest, "function", "method", "setter", "attach"):
        if e["style"] != "VARARGS" or e.get("variadic"):
            continue
        name = "attach" if e["kind"] == "attach" else e["name"]
        n, least = e["nargs"], e.get("min", e["nargs"])
        if least == n:
            cases = [(n - 1, f"{n} arguments, got {n - 1}"), (n + 1, f"{n} arguments, got {n + 1}")]
        else:
            cases = [(least - 1, f"at least {least} arguments, got {least - 1}"),
                     (n + 1, f"at most {n} arguments, got {n + 1}")]
        for given, text in cases:
            with pytest.raises(TypeError) as info:
                getattr(_pyvek, e["name"])(*([None] * given))
            assert str(info.value) == f"{name} expected {text}", e["name"]


def test_variadic_entries_use_the_interpreters_count_check(manifest):
    for e in manifest["entries"]:
        if not e.get("variadic"):
            continue
        n = e["nargs"]
        with pytest.raises(TypeError) as info:
            getattr(_pyvek, e["name"])(*([None] * (n - 1)))
        plural = "" if n == 1 else "s"
        assert str(info.value) == f"{e['name']} expected {n} argument{plural}, got {n - 1}"


def test_one_argument_entries_take_exactly_one(manifest):
    for e in manifest["entries"]:
        if e["style"] != "O":
            continue
        for given in (0, 2):
            with pytest.raises(TypeError) as info:
                getattr(_pyvek, e["name"])(*([None] * given))
            assert str(info.value) == f"_pyvek.{e['name']}() takes exactly one argument ({given} given)"


def test_every_record_parameter_refuses_other_records(manifest):
    checked = 0
    for e in single_form(manifest, "function", "method", "getter", "setter", "destructor"):
        params = e["params"]
        for k, p in enumerate(params):
            if p["kind"] not in ("pointer", "value"):
                continue
            args = [harmless(manifest, q) for q in params[:k]] + [other_record(p["key"])]
            args += [harmless(manifest, q) for q in params[k + 1:]]
            with pytest.raises(TypeError) as info:
                call(e, args)
            assert str(info.value) == f"in method '{e['name']}', argument {k + 1} of type '{p['type']}'"
            checked += 1
    assert checked > 0


def test_every_scalar_parameter_refuses_wrong_values(manifest):
    for e in single_form(manifest, "function", "method", "setter"):
        params = e["params"]
        for k, p in enumerate(params):
            if p["kind"] not in WRONG:
                continue
            args = [harmless(manifest, q) for q in params]
            args[k] = WRONG[p["kind"]]
            with pytest.raises((TypeError, OverflowError)) as info:
                call(e, args)
            assert str(info.value) == f"in method '{e['name']}', argument {k + 1} of type '{p['type']}'"


def test_handwritten_entries_refuse_none_for_the_records_they_need(manifest):
    checked = 0
    for e in single_form(manifest, "function", "method"):
        if not e.get("handwritten"):
            continue
        params = e["params"]
        for k, p in enumerate(params):
            if not p.get("required"):
                continue
            args = [harmless(manifest, q) for q in params]
            args[k] = None
            with pytest.raises(ValueError) as info:
                call(e, args)
            assert str(info.value) == \
                f"invalid null reference in method '{e['name']}', argument {k + 1} of type '{p['type']}'"
            checked += 1
    assert checked > 0


def test_every_class_has_its_entries_and_destroys_a_zero_filled_record(manifest):
    for c in manifest["classes"]:
        k = c["name"]
        for m in c["members"]:
            assert callable(getattr(_pyvek, f"{k}_{m['name']}_get"))
            assert callable(getattr(_pyvek, f"{k}_{m['name']}_set"))
        record = getattr(_pyvek, f"new_{k}")()
        assert record.own()
        assert getattr(_pyvek, f"delete_{k}")(record) is None
        assert not record.own()
        assert getattr(_pyvek, f"delete_{k}")(None) is None


def test_numeric_members_round_trip(manifest):
    for c in manifest["classes"]:
        k = c["name"]
        record = getattr(_pyvek, f"new_{k}")()
        for m in c["members"]:
            for value in SCALAR_SAMPLES.get(m["kind"], []):
                getattr(_pyvek, f"{k}_{m['name']}_set")(record, value)
                got = getattr(_pyvek, f"{k}_{m['name']}_get")(record)
                assert got == (value or "\x00" if m["kind"] == "char" else value), (k, m["name"], value)
        # Leave the zero-filled state behind for the destructor.
        for m in c["members"]:
            if m["kind"] in SCALAR_SAMPLES:
                getattr(_pyvek, f"{k}_{m['name']}_set")(record, SCALAR_SAMPLES[m["kind"]][0])
        getattr(_pyvek, f"delete_{k}")(record)


def test_every_getter_refuses_none(manifest):
    for e in entries(manifest, "getter"):
        with pytest.raises(ValueError) as info:
            getattr(_pyvek, e["name"])(None)
        assert str(info.value) == f"invalid null reference in method '{e['name']}', argument 1 of type " \
                                  f"'{e['params'][0]['type']}'"
