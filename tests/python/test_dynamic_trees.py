"""Dynamic sets and delineation by dynamic trees through the module."""
import pyvek


def elems(S):
    out = []
    while S is not None:
        out.append(S.elem)
        S = S.next
    return out


def test_dynamic_set_hands_out_its_member_list_as_a_view():
    S = pyvek.DynamicSet()
    assert S.getSet() is None
    S.begin = pyvek.CreateSetFromList([7, 1, 4])  # head insertion: the list reads 4, 1, 7
    members = S.getSet()
    assert elems(members) == [4, 1, 7]
    # The view keeps the set alive: dropping the set's proxy first leaves the view readable.
    del S
    assert elems(members) == [4, 1, 7]
