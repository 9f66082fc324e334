"""The module as the interpreter sees it after import: entries, docs, constants."""
import copy
import pickle

import pytest

import _pyvek

CONSTANTS = {
    "VEK_INTERIOR": 0, "VEK_BOTH": 2, "VEK_AXIS_Z": 2, "VEK_UNKNOWN": 1, "VEK_TRAIN": 4, "VEK_ALL": 1023,
    "VEK_POINT": 4, "VEK_NEGATIVE_CLASS": 2, "VEK_REF_DATA_CSV": 6, "VEK_LINEAR_INTERPOLATION": 1,
    "VEK_ISF_HEXGRID_SAMPLING": 6, "VEK_ISF_MAX_MEAN_PATHCOST": 4, "VEK_ISF_CENTROID_SEEDRECOMP": 2,
    "KERNEL_GAUSSIAN": 2, "KERNEL_CHISQUARED": 9, "YCbCr_CSPACE": 0, "RGB_CSPACE": 2, "UNDEFINED_CSPACE": 11,
    "VEK_LEFT_BRAIN_SIDE": 1,
}


def test_module_has_no_doc_and_starts_with_the_instance_method_maker():
    assert _pyvek.__doc__ is None
    names = [n for n in vars(_pyvek) if not n.startswith("__")]
    assert names[0] == "MakeInstanceMethod"


def test_entries_follow_the_manifest_order_then_the_constants(manifest):
    names = [n for n in vars(_pyvek) if not n.startswith("__")]
    entries = [e["name"] for e in manifest["entries"]]
    constants = [c for c, _ in manifest["constants"]]
    assert names == entries + constants
    assert len(constants) == 72
    assert all(callable(getattr(_pyvek, n)) for n in entries)


def test_constants_have_their_values(manifest):
    values = dict(manifest["constants"])
    for name, value in CONSTANTS.items():
        assert getattr(_pyvek, name) == value == values[name]
    assert all(type(getattr(_pyvek, n)) is int for n in values)


def test_constructors_return_bare_record_pointers():
    p = _pyvek.new_IntArray()
    assert type(p).__name__ == "RecordPointer"
    assert "RecordPointer" not in vars(_pyvek)
    assert _pyvek.IntArray_n_get(p) == 0 and _pyvek.IntArray_val_get(p) is None


def test_image_constructor_returns_a_record_pointer():
    assert type(_pyvek.new_Image()).__name__ == "RecordPointer"


@pytest.mark.parametrize("make", [
    lambda RecordPointer, p: RecordPointer(),
    lambda RecordPointer, p: RecordPointer.__new__(RecordPointer),
    lambda RecordPointer, p: object.__new__(RecordPointer),
    lambda RecordPointer, p: copy.copy(p),
    lambda RecordPointer, p: copy.deepcopy(p),
    lambda RecordPointer, p: pickle.loads(pickle.dumps(p)),
], ids=["call", "__new__", "object.__new__", "copy", "deepcopy", "pickle"])
def test_only_the_module_makes_record_pointers(make):
    # One made another way would have no record, no type and no place among the module's objects:
    # its repr, int(), acquire() and own(True) would read through a null descriptor.
    p = _pyvek.new_IntArray()
    with pytest.raises(TypeError):
        make(type(p), p)
    assert p.own() and int(p) != 0 and "vekIntArray" in repr(p)


@pytest.mark.parametrize("entry, doc", [
    ("new_IntArray", "new_IntArray() -> IntArray"),
    ("delete_IntArray", "delete_IntArray(self)"),
    ("IntArray_val_get", "IntArray_val_get(self) -> int *"),
    ("IntArray_n_get", "IntArray_n_get(self) -> long"),
    ("Set_next_get", "Set_next_get(self) -> Set"),
    ("BoundingBox_begin_get", "BoundingBox_begin_get(self) -> Voxel"),
    ("IntArray_n_set", "\nIntArray_n_set(self, n)\n\nParameters\n----------\nn: long\n\n"),
    ("CreateIntArray", "\nCreateIntArray(n) -> IntArray\n\nParameters\n----------\nn: long\n\n"),
    ("SetToArray", "\nSetToArray(S) -> IntArray\n\nParameters\n----------\nS: vekSet const *\n\n"),
    # An entry with outputs returns the list of its result and its outputs, a null one left out.
    ("RemoveSet", "\nRemoveSet(S) -> [int, Set]\n\nParameters\n----------\nS: vekSet **\n\nReturns\n-------\n"
                  "list: the result (int), then S (Set); an item that would be None is left out\n\n"),
    ("AlignBrainByMSP", "\nAlignBrainByMSP(img, msp_out) -> [Image, vekPlane *]\n\nParameters\n----------\n"
                        "img: vekImage const *\nmsp_out: vekPlane **\n\nReturns\n-------\n"
                        "list: the result (Image), then msp_out (vekPlane *); an item that would be None is left "
                        "out\n\n"),
    ("GetLabeledPathSides", "\nGetLabeledPathSides(label, path, obj, bkg) -> [Set, Set]\n\nParameters\n----------\n"
                            "label: vekImage const *\npath: vekSet const *\nobj: vekSet **\nbkg: vekSet **\n\n"
                            "Returns\n-------\nlist: obj (Set), then bkg (Set); an item that would be None is left "
                            "out\n\n"),
    ("FormattedTime", "\nFormattedTime(runtime) -> char *\n\nParameters\n----------\nruntime: float\n\n"),
    ("FillBMap", "\nFillBMap(bmap, value)\n\nParameters\n----------\nbmap: vekBMap *\nvalue: int\n\n"),
    ("WriteBMap",
     "\nWriteBMap(bmap, format)\n\nParameters\n----------\nbmap: vekBMap const *\nformat: char const *\n\n"),
    ("CentralizeBoundingBox", "\nCentralizeBoundingBox(bb, center) -> BoundingBox\n\nParameters\n----------\n"
                              "bb: vekBoundingBox\ncenter: vekVoxel\n\n"),
    ("RandomSeed", "\nRandomSeed(seed)\n\nParameters\n----------\nseed: unsigned int\n\n"),
])
def test_doc_texts(entry, doc):
    assert getattr(_pyvek, entry).__doc__ == doc


def test_registration_and_attachment_entries_have_no_doc():
    assert _pyvek.IntArray_register.__doc__ is None
    assert _pyvek.IntArray_attach.__doc__ is None
    assert _pyvek.MakeInstanceMethod.__doc__ is None


def test_image_doc_texts():
    assert _pyvek.CreateImage.__doc__ == (
        "\nCreateImage(xsize, ysize, zsize) -> Image\n\nParameters\n----------\nxsize: int\nysize: int\n"
        "zsize: int\n\n")
    assert _pyvek.new_Image.__doc__ == "new_Image() -> Image"


def test_make_instance_method_binds_module_functions():
    class Holder:
        def __init__(self):
            self.this = _pyvek.new_IntArray()

        n = _pyvek.MakeInstanceMethod(_pyvek.IntArray_n_get)

    h = Holder()
    _pyvek.IntArray_n_set(h, 4)
    assert h.n() == 4
    _pyvek.delete_IntArray(h)
