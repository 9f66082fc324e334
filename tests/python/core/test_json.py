"""The JSON engine against Python's json module, through the shared object."""
import ctypes
import json
import math
import random

import pytest

from vek_ctypes import bind

VEK_JSON_FALSE, VEK_JSON_TRUE, VEK_JSON_NULL, VEK_JSON_INT = 0, 1, 2, 3
VEK_JSON_REAL, VEK_JSON_STRING, VEK_JSON_ARRAY, VEK_JSON_DICT = 4, 5, 6, 7


class Json(ctypes.Structure):
    pass


Json._fields_ = [
    ("type", ctypes.c_int),
    ("key", ctypes.c_char_p),
    ("int_val", ctypes.c_int),
    ("dbl_val", ctypes.c_double),
    ("str_val", ctypes.c_char_p),
    ("first_child", ctypes.POINTER(Json)),
    ("last_child", ctypes.POINTER(Json)),
    ("next", ctypes.POINTER(Json)),
    ("prev", ctypes.POINTER(Json)),
]
JsonP = ctypes.POINTER(Json)


@pytest.fixture(scope="module")
def vek(libvek):
    sigs = {
        "vekJsonParse": (JsonP, [ctypes.c_char_p]),
        "vekJsonPrint": (ctypes.c_void_p, [JsonP]),
        "vekJsonPrintUnformatted": (ctypes.c_void_p, [JsonP]),
        "vekJsonPrintBuffered": (ctypes.c_void_p, [JsonP, ctypes.c_int, ctypes.c_int]),
        "vekJsonDelete": (None, [JsonP]),
        "vekJsonCreateObject": (JsonP, []),
        "vekJsonCreateArray": (JsonP, []),
        "vekJsonCreateNull": (JsonP, []),
        "vekJsonCreateBool": (JsonP, [ctypes.c_int]),
        "vekJsonCreateNumber": (JsonP, [ctypes.c_double]),
        "vekJsonCreateString": (JsonP, [ctypes.c_char_p]),
        "vekJsonAddItemToArray": (None, [JsonP, JsonP]),
        "vekJsonAddItemToObject": (None, [JsonP, ctypes.c_char_p, JsonP]),
    }
    return bind(libvek, sigs)


libc = ctypes.CDLL(None)
libc.free.argtypes = [ctypes.c_void_p]


def take_text(ptr):
    assert ptr, "printing failed"
    text = ctypes.string_at(ptr)
    libc.free(ptr)
    return text


def build(vek, obj):
    """A vek tree made with the engine's constructors."""
    if obj is None:
        return vek.vekJsonCreateNull()
    if isinstance(obj, bool):
        return vek.vekJsonCreateBool(int(obj))
    if isinstance(obj, (int, float)):
        return vek.vekJsonCreateNumber(float(obj))
    if isinstance(obj, str):
        return vek.vekJsonCreateString(obj.encode())
    if isinstance(obj, list):
        node = vek.vekJsonCreateArray()
        for item in obj:
            vek.vekJsonAddItemToArray(node, build(vek, item))
        return node
    node = vek.vekJsonCreateObject()
    for key, item in obj.items():
        vek.vekJsonAddItemToObject(node, key.encode(), build(vek, item))
    return node


def to_python(node):
    """A Python value from a vek tree (integers as int_val, reals as dbl_val)."""
    n = node.contents
    kind = n.type & 0xFF
    if kind in (VEK_JSON_FALSE, VEK_JSON_TRUE):
        return kind == VEK_JSON_TRUE
    if kind == VEK_JSON_NULL:
        return None
    if kind == VEK_JSON_INT:
        return n.int_val
    if kind == VEK_JSON_REAL:
        return n.dbl_val
    if kind == VEK_JSON_STRING:
        return n.str_val.decode()
    children = []
    child = n.first_child
    while child:
        children.append(child)
        child = child.contents.next
    if kind == VEK_JSON_ARRAY:
        return [to_python(c) for c in children]
    assert kind == VEK_JSON_DICT
    return {c.contents.key.decode(): to_python(c) for c in children}


def same(a, b):
    """Equality with floats compared to a few units in the last place."""
    if isinstance(a, float) or isinstance(b, float):
        return isinstance(a, (int, float)) and isinstance(b, (int, float)) and math.isclose(a, b, rel_tol=1e-14)
    if isinstance(a, list):
        return isinstance(b, list) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return isinstance(b, dict) and a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b


ALPHABET = 'ab Z09"\\/\n\r\t\b\f\x01\x1f\x7f\u00e9\u20ac\U0001F600{}[],:'


def random_string(rng):
    return "".join(rng.choice(ALPHABET) for _ in range(rng.randrange(0, 12)))


def random_doc(rng, depth, float_of):
    roll = rng.random()
    if depth >= 4 or roll < 0.5:
        choice = rng.randrange(6)
        if choice == 0:
            return random_string(rng)
        if choice == 1:
            return rng.randrange(-(2**31), 2**31)
        if choice == 2:
            return float_of(rng)
        return [None, True, False][choice - 3]
    if roll < 0.75:
        return [random_doc(rng, depth + 1, float_of) for _ in range(rng.randrange(0, 5))]
    return {random_string(rng): random_doc(rng, depth + 1, float_of) for _ in range(rng.randrange(0, 5))}


def printed_float(rng):
    # Values the library prints exactly: at most six decimals and below 1e9 (printed with "%f").
    return round(rng.uniform(-1e5, 1e5), rng.randrange(1, 7))


def python_float(rng):
    # Values that Python prints with a fraction.
    return rng.choice([rng.uniform(-1e6, 1e6), rng.uniform(-1, 1) * 10.0 ** rng.randrange(-30, 30)])


def test_python_reads_what_the_library_prints(vek):
    rng = random.Random(1234)
    fixed = {
        "quote": 'say "hi"',
        "slash": "back\\slash/ and new\nline\tand \x01",
        "unicode": "\u00e9\u20ac\U0001F600",
        "numbers": [0, 1, -1, 2.5, -0.5, 0.1, 1e100, 3e9, 1e-7, 123.456, 2147483647, -2147483648],
        "nested": {"a": [], "b": {}, "c": [{"d": None, "e": True, "f": False}], 'k"\n': "v"},
    }
    docs = [fixed] + [random_doc(rng, 0, printed_float) for _ in range(300)]
    for doc in docs:
        tree = build(vek, doc)
        try:
            for ptr in (
                vek.vekJsonPrint(tree),
                vek.vekJsonPrintUnformatted(tree),
                vek.vekJsonPrintBuffered(tree, 1, 1),
                vek.vekJsonPrintBuffered(tree, 64, 0),
            ):
                text = take_text(ptr)
                assert same(json.loads(text.decode()), doc), text
        finally:
            vek.vekJsonDelete(tree)


@pytest.mark.parametrize(
    "options",
    [{}, {"ensure_ascii": False}, {"indent": 2}, {"indent": "\t", "sort_keys": True}, {"separators": (",", ":")}],
)
def test_library_reads_what_python_writes(vek, options):
    rng = random.Random(99)
    docs = [
        {"s": 'q"b\\n\n\u00e9\U0001F600', "i": 7, "f": 2.5, "a": [1, -2, 0.25], "o": {"p": {"q": []}}},
        [0.1, -0.30000000000000004, 1.5e-10, 6.02214076e23, -2147483648, 2147483647],
    ] + [random_doc(rng, 0, python_float) for _ in range(300)]
    for doc in docs:
        text = json.dumps(doc, **options).encode()
        tree = vek.vekJsonParse(text)
        assert tree, text
        try:
            assert same(to_python(tree), doc), text
        finally:
            vek.vekJsonDelete(tree)


def test_exponent_without_fraction_reads_as_integer(vek):
    # Python writes 1e-07 for 0.0000001: without a fraction it is an integer node.
    tree = vek.vekJsonParse(json.dumps([0.0000001]).encode())
    try:
        item = tree.contents.first_child.contents
        assert item.type == VEK_JSON_INT
        assert item.dbl_val == pytest.approx(1e-7, rel=1e-15)
        assert item.int_val == 0
    finally:
        vek.vekJsonDelete(tree)
