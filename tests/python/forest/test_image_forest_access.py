"""The image forest's maps through the module: views that follow the forest, setters that take an
image over (and refuse one that has another owner), the image the forest refers to, and assignments
that would leave the forest's images disagreeing or the forest unusable, which are refused."""
import ctypes
import gc
import weakref

import numpy as np
import pytest

import _pyvek
import pyvek
from conftest import live
from module_arrays import BASINS

MARKER = BASINS + 1


def image(values):
    return pyvek.CreateImageFromNumPy(np.ascontiguousarray(values, dtype=np.int32), False)


def forest(basins=BASINS):
    return pyvek.CreateImageForest(image(basins), pyvek.Circular(1.0))


@pytest.fixture
def destroyed():
    """Addresses released through the destructor entries of collected Image and ImageForest proxies
    (subclasses registered for the descriptors count, then release through the real entries)."""
    calls = {"Image": [], "ImageForest": []}
    for name in calls:
        delete = getattr(_pyvek, "delete_" + name)

        def counting(record, name=name, delete=delete):
            calls[name].append(int(record))
            delete(record)

        getattr(_pyvek, name + "_register")(type("Counted" + name, (getattr(pyvek, name),), {"__destroy__": counting}))
    yield calls
    for name in calls:
        getattr(_pyvek, name + "_register")(getattr(pyvek, name))


def test_views_follow_the_forest_through_an_operator():
    fst = forest()
    label, pred, root, pathval = fst.GetLabel(), fst.GetPred(), fst.GetRoot(), fst.GetPathval()
    pyvek.WaterGrayForest(fst, image(MARKER))
    expected = pyvek.WaterGray(image(BASINS), image(MARKER), pyvek.Circular(1.0))
    np.testing.assert_array_equal(label.AsNumPy(), expected.AsNumPy())
    roots = root.AsNumPy().ravel() == np.arange(BASINS.size)
    np.testing.assert_array_equal(pred.AsNumPy().ravel() == -1, roots)
    assert roots.any() and not roots.all()
    np.testing.assert_array_equal(fst.GetImage().AsNumPy(), BASINS)
    assert fst.GetMarker().AsNumPy().shape == BASINS.shape
    # The views are the forest's own maps, which no view releases; each keeps the forest alive.
    assert [v.this.own() for v in (label, pred, root, pathval)] == [False] * 4
    ref = weakref.ref(fst)
    del fst
    gc.collect()
    assert ref() is not None
    np.testing.assert_array_equal(label.AsNumPy(), expected.AsNumPy())
    del label, pred, root, pathval
    gc.collect()
    assert ref() is None


def test_a_taken_image_is_released_once_by_the_forest(destroyed):
    fst = forest()
    old = int(fst.label.this)
    img = image(np.zeros_like(BASINS))
    address = int(img.this)
    fst.SetLabel(img)
    assert not live(old) and live(address)
    # The caller's proxy now refers to the forest's map: changes through it reach the forest.
    assert not img.this.own() and fst.GetLabel().this == img.this
    img.SetValue(7)
    assert (fst.GetLabel().AsNumPy() == 7).all()
    forest_address = int(fst.this)
    del img
    gc.collect()
    assert destroyed["Image"] == [] and live(address)
    del fst
    gc.collect()
    # The forest went once, with its map; the proxies released only the image it was made for.
    assert destroyed["ImageForest"] == [forest_address] and address not in destroyed["Image"]
    assert not live(address)


def test_the_image_proxy_keeps_the_forest_that_took_it_over():
    img = image(np.zeros_like(BASINS))
    fst = forest()
    fst.SetRoot(img)
    ref = weakref.ref(fst)
    del fst
    gc.collect()
    assert ref() is not None and img.AsNumPy().shape == BASINS.shape
    del img
    gc.collect()
    assert ref() is None


class QueueHead(ctypes.Structure):
    """The fields of the library's bucket queue up to the value array it orders its elements by."""
    _fields_ = [("first", ctypes.c_void_p), ("last", ctypes.c_void_p), ("nbuckets", ctypes.c_int),
                ("minvalue", ctypes.c_int), ("maxvalue", ctypes.c_int), ("tiebreak", ctypes.c_char),
                ("removal_policy", ctypes.c_char), ("elem", ctypes.c_void_p), ("nelems", ctypes.c_int),
                ("value", ctypes.c_void_p)]


@pytest.mark.parametrize("give", ["SetPathval", "assignment"])
def test_new_path_values_serve_the_next_run(give):
    reference = forest()
    pyvek.WaterGrayForest(reference, image(MARKER))
    fst = forest()
    new = image(np.full_like(BASINS, 99))
    if give == "SetPathval":
        fst.SetPathval(new)
    else:
        fst.pathval = new
    assert fst.GetPathval().this == new.this
    # The queue orders the voxels by the new map's values.
    assert QueueHead.from_address(int(fst.Q)).value == int(new.val)
    pyvek.ResetImageForest(fst)
    assert (new.AsNumPy() == np.iinfo(np.int32).max).all()
    pyvek.WaterGrayForest(fst, image(MARKER))
    np.testing.assert_array_equal(new.AsNumPy(), reference.GetPathval().AsNumPy())
    np.testing.assert_array_equal(fst.GetLabel().AsNumPy(), reference.GetLabel().AsNumPy())


@pytest.mark.parametrize("setter", ["SetPathval", "SetLabel", "SetRoot", "SetMarker", "SetPred"])
def test_setters_refuse_images_with_another_owner(setter):
    fst, other = forest(), forest()
    before = {name: getattr(fst, "Get" + name)().this for name in ("Pathval", "Label", "Root", "Marker", "Pred")}
    taken = image(np.zeros_like(BASINS))
    other.SetMarker(taken)
    cases = [
        (fst.GetRoot() if setter != "SetRoot" else fst.GetLabel(), "belongs to another record"),
        (other.GetLabel(), "belongs to another record"),
        (taken, "belongs to another record"),
        (image(np.zeros((3, 3))), r"the image's domain 3 x 3 x 1 differs from the forest's 6 x 4 x 1"),
    ]
    for img, text in cases:
        owned = img.this.own()
        with pytest.raises(RuntimeError, match=f"^ImageForest_{setter}: .*{text}"):
            getattr(fst, setter)(img)
        assert img.this.own() == owned
    after = {name: getattr(fst, "Get" + name)().this for name in before}
    assert after == before
    # Its own map again changes nothing, also through the flat entry.
    own = getattr(fst, "Get" + setter[3:])()
    getattr(_pyvek, "ImageForest_" + setter)(fst, own)
    assert getattr(fst, "Get" + setter[3:])().this == own.this and live(int(own.this))


def test_none_clears_a_map_but_never_the_path_values():
    fst = forest()
    for setter in ("SetLabel", "SetRoot", "SetMarker", "SetPred"):
        old = int(getattr(fst, "Get" + setter[3:])().this)
        getattr(fst, setter)(None)
        assert getattr(fst, "Get" + setter[3:])() is None and not live(old)
    pathval = fst.GetPathval()
    with pytest.raises(ValueError) as info:
        fst.SetPathval(None)
    assert str(info.value) == "invalid null reference in method 'ImageForest_SetPathval', argument 2 of type " \
                              "'vekImage *'"
    assert fst.GetPathval().this == pathval.this and live(int(pathval.this))


def test_set_image_refers_without_taking_over():
    fst = forest()
    first = fst.GetImage()
    other = image(BASINS[::-1])
    fst.SetImage(other)
    # Nothing is released or taken over: both images stay their owners'.
    assert fst.GetImage().this == other.this and other.this.own() and live(int(first.this))
    fst.SetImage(fst.GetImage())
    assert fst.GetImage().this == other.this
    with pytest.raises(ValueError, match=r"^in method 'ImageForest_SetImage', member 'img' would leave the image "
                                         r"forest unusable: its img is 2 x 2 x 1 and its pathval 6 x 4 x 1$"):
        fst.SetImage(image(np.zeros((2, 2))))
    # A temporary given to the forest lives as long as the forest.
    fst.SetImage(image(BASINS * 2))
    gc.collect()
    pyvek.WaterGrayForest(fst, image(BASINS * 2 + 1))
    np.testing.assert_array_equal(fst.GetImage().AsNumPy(), BASINS * 2)
    fst.SetImage(None)
    assert fst.GetImage() is None


# Assignments that would leave a forest the operators cannot use: (the assignment, the rest of the
# message after "in method 'ImageForest_<x>', "). The operators index every map and the image by the
# same voxels, and need every map, the queue and the relation.
UNUSABLE = "would leave the image forest unusable: "
BREAKING = [
    ("fst.img = image(np.zeros((2, 2)))", "member 'img' " + UNUSABLE + "its img is 2 x 2 x 1 and its pathval "
                                                                       "6 x 4 x 1"),
    ("fst.SetImage(image(np.zeros((6, 4))))", "member 'img' " + UNUSABLE + "its img is 4 x 6 x 1 and its pathval "
                                                                         "6 x 4 x 1"),
    ("fst.label = image(np.zeros((2, 2)))", "member 'label' " + UNUSABLE + "its label is 2 x 2 x 1 and its pathval "
                                                                           "6 x 4 x 1"),
    ("fst.pathval = image(np.zeros((2, 2)))", "member 'pathval' " + UNUSABLE + "its label is 6 x 4 x 1 and its "
                                                                               "pathval 2 x 2 x 1"),
    ("fst.marker = image(np.zeros((1, 24)))", "member 'marker' " + UNUSABLE + "its marker is 24 x 1 x 1 and its "
                                                                              "pathval 6 x 4 x 1"),
    ("fst.root = None", "member 'root' " + UNUSABLE + "a map is missing"),
    ("fst.Q = None", "member 'Q' " + UNUSABLE + "its queue or relation is missing"),
    ("fst.A = None", "member 'A' " + UNUSABLE + "its queue or relation is missing"),
]


def test_member_assignments_that_would_break_a_forest_are_refused():
    fst = forest()
    before = {m: int(getattr(fst, m).this) for m in ("pathval", "label", "root", "pred", "marker", "img", "A")}
    for change, message in BREAKING:
        entry = "SetImage" if "SetImage" in change else change.split(".")[1].split(" ")[0] + "_set"
        with pytest.raises(ValueError, match=f"^in method 'ImageForest_{entry}', {message}$"):
            exec(change, {"fst": fst, "image": image, "np": np})
    assert {m: int(getattr(fst, m).this) for m in before} == before
    pyvek.WaterGrayForest(fst, image(MARKER))
    expected = pyvek.WaterGray(image(BASINS), image(MARKER), pyvek.Circular(1.0))
    np.testing.assert_array_equal(fst.GetLabel().AsNumPy(), expected.AsNumPy())
    # A forest whose map a setter cleared is being put together: what it is given must still agree.
    fst.SetRoot(None)
    fst.img = image(BASINS * 2)
    with pytest.raises(ValueError, match="^in method 'ImageForest_img_set', member 'img' " + UNUSABLE + "its img is "
                                         "2 x 2 x 1 and its pathval 6 x 4 x 1$"):
        fst.img = image(np.zeros((2, 2)))
    fst.SetRoot(image(np.zeros_like(BASINS)))
    pyvek.WaterGrayForest(fst, image(MARKER))
    np.testing.assert_array_equal(fst.GetLabel().AsNumPy(), expected.AsNumPy())


def test_a_value_the_forest_refuses_stays_with_its_own_object():
    fst = forest()
    # A map the forest would have taken over still belongs to its object ...
    for member in ("pathval", "label", "root", "pred", "marker"):
        value = image(np.zeros((2, 2)))
        with pytest.raises(ValueError, match=f"member '{member}' would leave the image forest unusable"):
            setattr(fst, member, value)
        assert value.this.own() and getattr(fst, member).this != value.this
    # ... and an image it would only have referred to is not kept alive by it.
    for give in (lambda v: setattr(fst, "img", v), fst.SetImage):
        value = image(np.zeros((2, 2)))
        gone = weakref.ref(value.this)
        with pytest.raises(ValueError, match="member 'img' would leave the image forest unusable"):
            give(value)
        del value
        gc.collect()
        assert gone() is None
    np.testing.assert_array_equal(fst.GetImage().AsNumPy(), BASINS)


def test_temporaries_given_at_creation_live_as_long_as_the_forest():
    fst = forest()
    gc.collect()
    np.testing.assert_array_equal(fst.GetImage().AsNumPy(), BASINS)
    pyvek.WaterGrayForest(fst, image(MARKER))
    assert fst.GetLabel().AsNumPy().max() >= 1
