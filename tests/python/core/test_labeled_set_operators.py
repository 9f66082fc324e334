"""Labelled sets through the module: the + and - operators, the dictionary form and the print."""
import numpy as np

import _pyvek
import pyvek
from module_arrays import fields


def lset(*nodes):
    """A labelled set of (elem, label[, marker, handicap]) nodes, listed from the head."""
    if not nodes:
        return None
    elems = np.array([n[0] for n in reversed(nodes)], np.int32)
    labels = np.array([n[1] for n in reversed(nodes)], np.int32)
    s = pyvek.CreateLabeledSetFromCoord(elems, labels)
    node = s
    for n in nodes:
        if len(n) > 2:
            node.marker, node.handicap = n[2], n[3]
        node = node.next
    return s


def nodes(s):
    return fields(s, "elem", "label", "marker", "handicap")


def test_sum_pushes_the_second_set_on_a_copy_of_the_first():
    a, b = lset((1, 10, 5, 6), (2, 20, 7, 8)), lset((3, 30, 1, 2), (4, 40, 3, 4))
    before = nodes(a), nodes(b)
    total = a + b
    assert [n[0] for n in nodes(total)] == [4, 3, 1, 2]
    assert nodes(total) == [(4, 40, 3, 4), (3, 30, 1, 2), (1, 10, 5, 6), (2, 20, 7, 8)]
    assert (nodes(a), nodes(b)) == before and total.this.own()
    # The copy is a new list: changing it leaves the operands alone.
    total.next.next.label = 99
    assert nodes(a) == before[0]
    # The empty set is None.
    assert nodes(_pyvek.LabeledSet___add__(None, b)) == [(4, 40, 3, 4), (3, 30, 1, 2)]
    assert nodes(a + None) == before[0]
    assert _pyvek.LabeledSet___add__(None, None) is None


def test_difference_removes_the_first_node_of_each_element():
    a = lset((5, 1), (1, 2), (5, 3), (2, 4))
    cases = [
        (lset((5, 0), (7, 0)), [(1, 2), (5, 3), (2, 4)]),  # 7 is not in a: it removes nothing
        (lset((5, 0), (5, 0)), [(1, 2), (2, 4)]),
        (lset((2, 0), (1, 0), (5, 0), (5, 0)), []),
        (None, [(5, 1), (1, 2), (5, 3), (2, 4)]),
    ]
    for b, expected in cases:
        before = nodes(b)
        assert [n[:2] for n in nodes(a - b)] == expected
        assert nodes(b) == before
    assert [n[:2] for n in nodes(a)] == [(5, 1), (1, 2), (5, 3), (2, 4)]
    assert _pyvek.LabeledSet___sub__(None, a) is None


def test_dictionary_form_lets_the_node_nearer_the_tail_win():
    assert lset((1, 10), (2, 20), (1, 11)).AsDict() == {1: 11, 2: 20}
    assert list(lset((3, 1), (2, 1), (9, 2)).AsDict()) == [3, 2, 9]
    assert _pyvek.LabeledSet_AsDict(None) == {}


def test_print_writes_one_line_per_node_from_the_head(capfd):
    lset((1, 10), (-2, 20), (1, 11)).Print()
    _pyvek.LabeledSet_Print(None)
    assert capfd.readouterr().out == "1, 10\n-2, 20\n1, 11\n"
