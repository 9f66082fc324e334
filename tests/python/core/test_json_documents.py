"""JSON documents against Python's json module: what Python writes, the library reads into a
dictionary; what the library writes from that dictionary, Python reads back as the same document
(through the shared object)."""
import ctypes
import json
import math
import random
import struct
import sys

import pytest

from vek_ctypes import bind


@pytest.fixture(scope="module")
def vek(libvek):
    sigs = {
        "vekDictFromJsonString": (ctypes.c_void_p, [ctypes.c_char_p]),
        "vekReadJson": (ctypes.c_void_p, [ctypes.c_char_p, ctypes.c_char_p]),
        "vekWriteJson": (None, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]),
        "vekWriteJsonMinified": (None, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]),
        "vekDestroyDict": (None, [ctypes.POINTER(ctypes.c_void_p)]),
    }
    return bind(libvek, sigs)


def strict_loads(text):
    """json.loads that refuses NaN and Infinity, which are not JSON."""
    def refuse(name):
        raise ValueError(f"not JSON: {name}")
    return json.loads(text, parse_constant=refuse)


def written_by_library(vek, tmp_path, dict_ptr, minified=False):
    path = str(tmp_path / ("min.json" if minified else "doc.json")).encode()
    (vek.vekWriteJsonMinified if minified else vek.vekWriteJson)(dict_ptr, b"%s", path)
    with open(path, encoding="utf-8") as f:
        return f.read()


def destroy(vek, dict_ptr):
    vek.vekDestroyDict(ctypes.byref(ctypes.c_void_p(dict_ptr)))


ALPHABET = 'ab Z09"\\/\n\r\t\b\f\x01\x1f\x7f\u00e9\u20ac\U0001F600{}[],'


def random_string(rng, allow_colon=True):
    alphabet = ALPHABET + (":" if allow_colon else "")
    return "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 10)))


def random_float(rng):
    # Python writes these with a fraction and without an exponent: real numbers to the library.
    while True:
        x = round(rng.uniform(-1e5, 1e5), rng.randrange(0, 7))
        if "e" not in repr(x) and (x == 0 or abs(x) >= 1e-3):
            return x


def random_int(rng):
    return rng.randrange(-(2**31), 2**31)


SCALARS = [random_int, random_float, random_string]


def random_value(rng, depth):
    roll = rng.randrange(12)
    if roll == 0:
        return rng.choice([True, False, None])
    if roll < 4:
        return rng.choice(SCALARS)(rng)
    if roll < 7:  # a typed array, possibly empty
        make = rng.choice(SCALARS)
        return [make(rng) for _ in range(rng.randrange(0, 5))]
    if roll < 9:  # a regular matrix
        make = rng.choice(SCALARS)
        ncols = rng.randrange(0, 4)
        return [[make(rng) for _ in range(ncols)] for _ in range(rng.randrange(1, 4))]
    if roll == 9:  # arrays the dictionary has no type for
        return rng.choice([[True, False], [{"a": 1}], [None], [[[1]]], [[True]]])
    if depth >= 3:
        return {}
    return random_doc(rng, depth + 1)


def random_doc(rng, depth=0):
    doc, seen = {}, set()
    for _ in range(rng.randrange(0, 6)):
        key = random_string(rng, allow_colon=False)
        if key.lower() in seen:  # keys that differ only in letter case read the first one's value
            continue
        seen.add(key.lower())
        doc[key] = random_value(rng, depth)
    return doc


def same_bits(a, b):
    return struct.pack("<d", a) == struct.pack("<d", b)


def float32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def expected(doc):
    """The document as the library writes it back: the bridge's types and the writer's decimals."""
    out = {}
    for key, value in doc.items():
        if isinstance(value, dict):
            out[key] = expected(value)
        elif isinstance(value, float):
            out[key] = ("double", value)
        elif not isinstance(value, list):
            out[key] = value
        elif not value or isinstance(value[0], (int, str)) and not isinstance(value[0], bool):
            out[key] = value
        elif isinstance(value[0], float):
            out[key] = ("doubles", value)
        elif value[0] is None and all(v is None for v in value):
            out[key] = value  # a real array of NaN, written as nulls again
        elif isinstance(value[0], list) and (not value[0] or type(value[0][0]) in (int, str)):
            out[key] = value
        elif isinstance(value[0], list) and isinstance(value[0][0], float):
            out[key] = ("floats", [[float32(x) for x in row] for row in value])
        # any other array is left out
    return out


def matches(want, got):
    if isinstance(want, tuple):
        # Every number comes back exactly: in the writer's format where that text reads back, else
        # in the shortest text that does.
        kind, value = want
        if kind == "double":
            return isinstance(got, float) and same_bits(got, value)
        if kind == "doubles":
            return (isinstance(got, list) and len(got) == len(value)
                    and all(isinstance(g, float) and same_bits(g, v) for g, v in zip(got, value)))
        # float matrix: each text reads back as the same float once narrowed
        return (isinstance(got, list) and len(got) == len(value)
                and all(len(g) == len(v) and all(isinstance(x, float) and float32(x) == y for x, y in zip(g, v))
                        for g, v in zip(got, value)))
    if isinstance(want, dict):
        return (isinstance(got, dict) and list(want) == list(got)
                and all(matches(want[k], got[k]) for k in want))
    return type(want) is type(got) and want == got


FIXED = {
    "quote": 'say "hi"',
    "slash": "back\\slash/ and new\nline\tand \x01 \x1f",
    "unicode": "\u00e9\u20ac\U0001F600",
    "n": 2, "x": 0.5, "neg": -2147483648, "t": True, "f": False, "z": None,
    "l": [1, 2], "d": [0.25, -1.5], "s": ['a"b', "c\\d", "e\nf"],
    "m": [[1.5, 2.5]], "im": [[1, 2], [3, 4]], "sm": [["p", 'q"'], ["\\", "\n"]],
    "empty": [], "rows": [[], []], "dropped": [True],
    "o": {"k": None, 'in"ner\n': {"deep": [7]}},
}


@pytest.mark.parametrize("options", [{}, {"ensure_ascii": False}, {"indent": 2}, {"indent": "\t"},
                                     {"separators": (",", ":")}])
def test_library_reads_what_python_writes_and_python_reads_what_the_library_writes(vek, tmp_path, options):
    rng = random.Random(2024)
    docs = [FIXED] + [random_doc(rng) for _ in range(150)]
    source = tmp_path / "python.json"
    for doc in docs:
        source.write_text(json.dumps(doc, **options), encoding="utf-8")
        d = vek.vekReadJson(b"%s", str(source).encode())
        assert d
        try:
            pretty = written_by_library(vek, tmp_path, d)
            compact = written_by_library(vek, tmp_path, d, minified=True)
        finally:
            destroy(vek, d)
        want = expected(doc)
        got = strict_loads(pretty)
        assert matches(want, got), (doc, pretty)
        assert strict_loads(compact) == got
        assert "\n" not in compact[:-1] and "\t" not in compact


def test_fixed_document_exactly(vek, tmp_path):
    d = vek.vekDictFromJsonString(json.dumps(FIXED).encode())
    try:
        got = strict_loads(written_by_library(vek, tmp_path, d))
    finally:
        destroy(vek, d)
    for key in ("quote", "slash", "unicode", "n", "neg", "t", "f", "z", "l", "s", "im", "sm", "empty", "rows"):
        assert got[key] == FIXED[key], key
    assert got["x"] == 0.5 and got["d"] == [0.25, -1.5] and got["m"] == [[1.5, 2.5]]
    assert got["o"] == FIXED["o"]
    assert "dropped" not in got


def test_numbers_without_json_text_are_written_as_null(vek, tmp_path):
    d = vek.vekDictFromJsonString(b'{"x": 1.5e999, "l": [2.5, -1.0e999], "m": [[0.5, 1.0e300]], "ok": 0.25}')
    try:
        got = strict_loads(written_by_library(vek, tmp_path, d))
    finally:
        destroy(vek, d)
    assert got == {"x": None, "l": [2.5, None], "m": [[0.5, None]], "ok": 0.25}
    assert not math.isnan(got["ok"])


def real_text(x):
    """x as a JSON real: Python's shortest text, given a fraction digit where it has none."""
    text = repr(x)
    if "." not in text:
        mantissa, e, exponent = text.partition("e")
        text = mantissa + ".0" + e + exponent
    return text


def test_doubles_survive_a_round_trip_bit_for_bit(vek, tmp_path):
    values = [1e-7, 1 / 3, -1e-300, sys.float_info.max, -sys.float_info.max, 5e-324, 2.2250738585072014e-308,
              0.1, 0.5, 2.0, -0.0, 1e22, 123456.789, 9007199254740993.0, 0.1 + 0.2, 1e-5]
    floats = [float32(v) for v in (0.1, 1e-7, 3.4028234663852886e38, 1.17549435e-38, 16777217.0, 1 / 3)]
    text = "{" + ", ".join(f'"x{i}": {real_text(v)}' for i, v in enumerate(values))
    text += ', "a": [' + ", ".join(real_text(v) for v in values) + "]"
    text += ', "m": [[' + ", ".join(real_text(v) for v in floats) + "]]}"
    d = vek.vekDictFromJsonString(text.encode())
    try:
        written = written_by_library(vek, tmp_path, d)
        again = vek.vekReadJson(b"%s", str(tmp_path / "doc.json").encode())
        try:
            # What the library reads back from its own file it writes again unchanged.
            assert written_by_library(vek, tmp_path, again) == written
        finally:
            destroy(vek, again)
    finally:
        destroy(vek, d)
    got = strict_loads(written)
    for i, v in enumerate(values):
        assert same_bits(got[f"x{i}"], v), (v, written)
    assert [struct.pack("<d", g) for g in got["a"]] == [struct.pack("<d", v) for v in values]
    assert [float32(x) for x in got["m"][0]] == floats
    # The writer's own texts stand where they read back.
    assert '"x7": 0.100000' in written and '"x8": 0.500000' in written and '"x9": 2.000000' in written
    assert '"x10": -0.000000' in written
    assert '"x0": 1.0e-07' in written and '"x2": -1.0e-300' in written
