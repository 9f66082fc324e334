"""Data sets and NumPy arrays through the module: per-sample fields and features copied out and in,
reference data as lists, a data set made from arrays, and the distance function as a value."""
import ctypes
import gc
import sys

import numpy as np
import pytest
from sklearn.datasets import load_iris

import _pyvek
import pyvek
from conftest import live
from test_dataset_records import fimage_archive

GETTERS = ["GetData", "GetProjection", "GetAlphas", "GetTrueLabels", "GetLabels", "GetIds", "GetGroups",
           "GetStatus", "GetWeights", "GetIsSupervised", "GetIsLabelPropagated", "GetRefData"]
COUNTS = ["nsamples", "nfeats", "nclasses", "ngroups", "ntrainsamples", "ref_data_type"]


@pytest.fixture(scope="module")
def iris():
    data = load_iris()
    return data.data.astype(np.float32), (data.target + 1).astype(np.int32)


def state(Z):
    """Everything the getters and counts show, to compare before and after a call."""
    out = {name: getattr(Z, name)() for name in GETTERS}
    out.update({name: getattr(Z, name) for name in COUNTS})
    return out


def assert_same_state(a, b):
    assert a.keys() == b.keys()
    for k in a:
        if isinstance(a[k], np.ndarray):
            assert a[k].dtype == b[k].dtype and np.array_equal(a[k], b[k]), k
        else:
            assert a[k] == b[k], k


def small(n=4, nfeats=3):
    return pyvek.CreateDataSetFromNumPy(np.arange(n * nfeats, dtype=np.float32).reshape(n, nfeats),
                                        np.arange(1, n + 1, dtype=np.int32))


def test_a_data_set_from_arrays_gives_them_back(iris):
    X, y = iris
    Z = pyvek.CreateDataSetFromNumPy(X, y)
    assert (Z.nsamples, Z.nfeats, Z.nclasses, Z.ngroups, Z.ntrainsamples) == (150, 4, 3, 0, 0)
    expected = {
        "GetData": X, "GetTrueLabels": y, "GetIds": np.full(150, -1, np.int32),
        "GetStatus": np.full(150, pyvek.VEK_UNKNOWN, np.uint32), "GetAlphas": np.ones(4, np.float32),
        "GetLabels": np.zeros(150, np.int32), "GetGroups": np.zeros(150, np.int32),
        "GetWeights": np.zeros(150, np.float32), "GetIsSupervised": np.zeros(150, bool),
        "GetIsLabelPropagated": np.zeros(150, bool),
    }
    for getter, want in expected.items():
        got = getattr(Z, getter)()
        assert got.dtype == want.dtype and got.flags.c_contiguous and got.flags.owndata, getter
        np.testing.assert_array_equal(got, want, err_msg=getter)
    assert Z.GetProjection() is None and Z.GetRefData() == []
    # Arrays are copies both ways: neither the input nor an output shares memory with the set.
    X2 = X.copy()
    Z2 = pyvek.CreateDataSetFromNumPy(X2, None)
    X2[:] = 0
    out = Z2.GetData()
    out[:] = -1
    np.testing.assert_array_equal(Z2.GetData(), X)
    assert Z2.nclasses == 0 and (Z2.GetTrueLabels() == 0).all()


@pytest.mark.parametrize("layout", ["reversed", "every other row", "Fortran order", "byte-swapped"])
def test_any_memory_layout_is_read_in_c_order(iris, layout):
    X, y = iris
    make = {
        "reversed": lambda a: a[::-1],
        "every other row": lambda a: np.repeat(a, 2, axis=0)[::2],
        "Fortran order": np.asfortranarray,
        "byte-swapped": lambda a: a.astype(a.dtype.newbyteorder(">")),
    }[layout]
    Xl, yl = make(X), make(y)
    Z = pyvek.CreateDataSetFromNumPy(Xl, yl)
    np.testing.assert_array_equal(Z.GetData(), np.ascontiguousarray(Xl))
    np.testing.assert_array_equal(Z.GetTrueLabels(), np.ascontiguousarray(yl))
    for setter, getter in [("SetLabels", "GetLabels"), ("SetGroups", "GetGroups"), ("SetId", "GetIds"),
                           ("SetTrueLabels", "GetTrueLabels")]:
        getattr(Z, setter)(make(y * 3))
        np.testing.assert_array_equal(getattr(Z, getter)(), np.ascontiguousarray(make(y * 3)), err_msg=setter)


def test_empty_and_sparse_label_sets():
    Z = pyvek.CreateDataSetFromNumPy(np.zeros((0, 3), np.float32), None)
    assert (Z.nsamples, Z.nfeats, Z.nclasses) == (0, 3, 0)
    assert Z.GetData().shape == (0, 3)
    assert all(getattr(Z, g)().shape == (0,) for g in GETTERS[3:-1])
    for setter in ("SetTrueLabels", "SetLabels", "SetId", "SetGroups", "SetStatus"):
        getattr(Z, setter)(np.zeros(0, np.int32))
    Z.SetWeight(np.zeros(0, np.float32))
    Z.SetData(np.zeros((0, 3), np.float32))
    assert (Z.nclasses, Z.ngroups) == (0, 0)
    labelled = pyvek.CreateDataSetFromNumPy(np.zeros((0, 2), np.float32), np.zeros(0, np.int32))
    assert labelled.nsamples == 0 and labelled.nclasses == 0
    sparse = pyvek.CreateDataSetFromNumPy(np.ones((3, 2), np.float32), np.array([1, 2, 5], np.int32))
    assert sparse.nclasses == 5


def test_setters_and_getters_round_trip():
    Z = small(5, 2)
    rng = np.random.default_rng(3)
    for setter, getter in [("SetTrueLabels", "GetTrueLabels"), ("SetLabels", "GetLabels"), ("SetId", "GetIds"),
                           ("SetGroups", "GetGroups")]:
        # True labels are 0 (unlabelled) or classes from 1; the other fields take any int.
        values = rng.integers(0 if setter == "SetTrueLabels" else -3, 9, 5, dtype=np.int32)
        getattr(Z, setter)(values)
        np.testing.assert_array_equal(getattr(Z, getter)(), values, err_msg=setter)
    # Status bits are written as int32 and read as uint32, bit for bit.
    bits = np.array([pyvek.VEK_TRAIN, pyvek.VEK_TEST, -1, 0, pyvek.VEK_TRAIN | pyvek.VEK_SUPERVISED], np.int32)
    Z.SetStatus(bits)
    np.testing.assert_array_equal(Z.GetStatus(), bits.view(np.uint32))
    assert Z.ntrainsamples == 0  # not recounted
    weights = rng.random(5, dtype=np.float32)
    Z.SetWeight(weights)
    np.testing.assert_array_equal(Z.GetWeights(), weights)
    feats = rng.random((5, 2), dtype=np.float32)
    Z.SetData(feats)
    np.testing.assert_array_equal(Z.GetData(), feats)
    np.testing.assert_array_equal(Z.data.AsNumPy(), feats)  # the features are the matrix's rows
    Z.SetNClasses(17)
    Z.SetNTrainSamples(4)
    assert (Z.nclasses, Z.ntrainsamples) == (17, 4)


def test_counts_follow_the_true_labels_and_groups():
    Z = small(4)
    Z.SetTrueLabels(np.array([2, 7, 1, 3], np.int32))
    assert Z.nclasses == 7
    Z.SetLabels(np.array([9, 9, 9, 9], np.int32))
    assert Z.nclasses == 7  # the assigned labels do not enter
    Z.SetGroups(np.array([4, 1, 6, 2], np.int32))
    assert Z.ngroups == 6
    Z.SetNClasses(42)
    for setter in ("SetTrueLabels", "SetLabels", "SetId", "SetGroups", "SetStatus"):
        before = state(Z)
        getattr(Z, setter)(None)  # nothing changes, nothing is recounted
        assert_same_state(before, state(Z))
    assert Z.nclasses == 42


def test_groups_from_an_image():
    Z = small(6)
    labels = np.array([[0, 1, 2], [2, 1, 0]], np.int32)
    Z.SetGroupsFromImage(pyvek.CreateImageFromNumPy(labels, False), True)
    np.testing.assert_array_equal(Z.GetGroups(), labels.ravel() + 1)
    assert Z.ngroups == 3
    Z.SetGroupsFromImage(pyvek.CreateImageFromNumPy(labels, False), False)
    np.testing.assert_array_equal(Z.GetGroups(), labels.ravel())
    assert Z.ngroups == 2
    before = state(Z)
    Z.SetGroupsFromImage(pyvek.CreateImageFromNumPy(np.ones((2, 2), np.int32), False), True)
    assert_same_state(before, state(Z))
    with pytest.raises(TypeError, match="argument 3 of type 'bool'"):
        Z.SetGroupsFromImage(pyvek.CreateImageFromNumPy(labels, False), 1)


I32 = np.arange(4, dtype=np.int32)
F32 = np.arange(4, dtype=np.float32)
ERRORS = [
    ("SetTrueLabels", np.arange(4, dtype=np.float64), RuntimeError, "Numpy array must be INT32"),
    ("SetStatus", [1, 2, 3, 4], RuntimeError, "Numpy array must be INT32"),
    ("SetLabels", I32.reshape(4, 1), RuntimeError, "Numpy array should be 1-dimensional. Found: 2 dimensions"),
    ("SetId", np.array(3, np.int32), RuntimeError,
     "Numpy array should be 1-dimensional. Found: 0 dimensions"),
    ("SetGroups", np.arange(5, dtype=np.int32), RuntimeError,
     "Numpy array size is different from the number of samples of the Dataset. 5 != 4"),
    ("SetWeight", np.arange(4, dtype=np.float64), TypeError,
     "Array of type 'float' required.  Array of type 'double' given"),
    ("SetWeight", None, TypeError, "Array of type 'float' required.  A 'Python None' was given"),
    ("SetWeight", np.arange(8, dtype=np.float32)[::2], RuntimeError, "Input numpy array is not contiguous"),
    ("SetWeight", F32.reshape(2, 2), RuntimeError, "Numpy array should be 1-dimensional. Found: 2 dimensions"),
    ("SetWeight", F32[:3], RuntimeError, "Numpy array size is different from the number of samples of the Dataset. "
                                         "3 != 4"),
    ("SetData", np.zeros((4, 3)), TypeError, "Array of type 'float' required.  Array of type 'double' given"),
    ("SetData", np.zeros((3, 4), np.float32).T, RuntimeError, "Input numpy array is not contiguous"),
    ("SetData", np.zeros(12, np.float32), RuntimeError, "Input must be a 2-D numpy array"),
    ("SetData", np.zeros((4, 2), np.float32), RuntimeError, "Input must be the same size as the previously set data"),
    ("SetData", np.zeros((3, 3), np.float32), RuntimeError, "Input must be the same size as the previously set data"),
    ("SetRefData", ("a", "b", "c", "d"), RuntimeError, 'Input "list" must be a list.'),
    ("SetRefData", [["a"]] * 3, RuntimeError,
     r"Size of the reference data \(list of paths\) is != from the number of samples: 3 != 4"),
    ("SetRefData", ["a", "b", "c", "d"], RuntimeError, 'Input "item0" must be a list.'),
    ("SetRefData", [["a"], ["b"], ("c",), ["d"]], RuntimeError, 'Input "row" must be a list.'),
    ("SetRefData", [["a"], ["b"], [], ["d"]], RuntimeError,
     "Row 2 of the reference data has 0 strings, fewer than the first row's 1"),
    ("SetRefData", [["a", "b"], ["b", "c"], ["c"], ["d", "e"]], RuntimeError,
     "Row 2 of the reference data has 1 strings, fewer than the first row's 2"),
    ("SetRefData", [["a", "b"]] * 3 + [["d", "e" * 4096]], RuntimeError,
     "Cell \\(3, 1\\) of the reference data is longer than 4095 characters"),
    ("SetRefData", [["a"], ["b"], [3], ["d"]], TypeError,
     "in method 'DataSet_SetRefData', argument 2 of type 'char const \\*'"),
    ("SetRefData", [["a"], ["b"], ["c\u00e9"], ["d"]], UnicodeEncodeError, "'ascii' codec"),
    ("SetRefData", [["a"], ["b"], ["c\x00.png"], ["d"]], ValueError, "embedded null character"),
]


@pytest.mark.parametrize("method, value, exc, text", ERRORS)
def test_refused_inputs_change_nothing(method, value, exc, text):
    Z = small(4)
    Z.SetRefData([["x"], ["y"], ["z"], ["w"]])
    before = state(Z)
    with pytest.raises(exc, match=f"^{text}" if exc is not UnicodeEncodeError else text):
        getattr(Z, method)(value)
    assert_same_state(before, state(Z))


@pytest.mark.parametrize("features, labels, text", [
    (np.zeros(5, np.float32), None, "Feature Matrix (data) must be 2-dimensional"),
    (np.zeros((2, 2, 2), np.float32), None, "Feature Matrix (data) must be 2-dimensional"),
    (np.zeros((3, 2), np.float32), np.zeros((3, 1), np.int32), "True Label Array (truelabel) must be 1-dimensional"),
    (np.zeros((3, 2), np.float32), np.zeros(4, np.int32),
     "Different dimensions for Feature Matrix rows and True Label size: 3 != 4"),
])
def test_refused_arrays_make_no_data_set(features, labels, text):
    with pytest.raises(RuntimeError) as info:
        pyvek.CreateDataSetFromNumPy(features, labels)
    assert str(info.value) == text
    for features, labels in [(np.zeros((3, 2)), None), (np.zeros((3, 2), np.float32), np.zeros(3, np.int64))]:
        with pytest.raises(TypeError, match="^Array of type '(float|int)' required"):
            pyvek.CreateDataSetFromNumPy(features, labels)


def test_input_arrays_keep_their_reference_counts():
    X = np.ones((4, 3), np.float32)
    labels, weights, strided = np.arange(4, dtype=np.int32), np.ones(4, np.float32), np.arange(8, dtype=np.int32)[::2]
    wrong = np.ones(4)
    arrays = [X, labels, weights, strided, wrong]
    before = [sys.getrefcount(a) for a in arrays]
    Z = pyvek.CreateDataSetFromNumPy(X, labels)
    for _ in range(20):
        pyvek.CreateDataSetFromNumPy(X, strided)
        Z.SetTrueLabels(labels)
        Z.SetGroups(strided)
        Z.SetWeight(weights)
        Z.SetData(X)
        for call in (lambda: Z.SetLabels(wrong), lambda: Z.SetWeight(wrong), lambda: Z.SetData(labels),
                     lambda: pyvek.CreateDataSetFromNumPy(X, wrong), lambda: Z.SetData(X[:2])):
            with pytest.raises((TypeError, RuntimeError)):
                call()
    del Z
    gc.collect()
    assert [sys.getrefcount(a) for a in arrays] == before


def test_reference_data_from_lists():
    Z = small(3)
    paths = [["images/000001_000001.png"], ["%d/b.png"], ["c"]]
    Z.SetId(np.array([7, 7, 7], np.int32))
    Z.SetRefData(paths)
    assert Z.ref_data_type == pyvek.VEK_REF_DATA_FILESET
    assert Z.GetRefData() == [p[0] for p in paths]  # taken literally: '%' is an ordinary character
    np.testing.assert_array_equal(Z.GetIds(), [0, 1, 2])
    files = int(Z.ref_data)
    rows = [["a", "1", "x y"], ["b", "2", ""], ["c", "3", "z"]]
    Z.SetRefData([row + ["ignored"] if i == 1 else row for i, row in enumerate(rows)])
    assert Z.ref_data_type == pyvek.VEK_REF_DATA_CSV and Z.GetRefData() == rows
    assert not live(files)  # the previous reference data went with the replacement
    # A file set with fewer files than samples gives what it has and None for the rest.
    Z.SetRefData([["p"], ["q"], ["r"]])
    count = ctypes.c_long.from_address(int(Z.ref_data))
    count.value = 2
    assert Z.GetRefData() == ["p", "q", None]
    count.value = 3
    Z.nsamples = 2
    assert Z.GetRefData() == ["p", "q"]


def test_reference_data_of_another_kind_reads_as_an_empty_list(tmp_path):
    fimage_archive(tmp_path / "ref.zip", np.arange(4, dtype=np.float32))
    Z = pyvek.ReadDataSet(str(tmp_path / "ref.zip"))
    assert Z.ref_data_type == pyvek.VEK_REF_DATA_FIMAGE and Z.GetRefData() == []
    image = int(Z.ref_data)
    _pyvek.DataSet_SetRefData(Z, [["a"], ["b"], ["c"], ["d"]])
    assert Z.GetRefData() == ["a", "b", "c", "d"] and not live(image)


def test_hollow_data_sets_are_refused_not_read():
    Z = small(2, 3)
    # The weights hold one value per feature, and so does every sample's vector: the count cannot
    # grow past either ...
    with pytest.raises(ValueError, match="^in method 'DataSet_nfeats_set', member 'alpha' holds nfeats = 3 elements, "
                                         "and nfeats = 4 would reach past them$"):
        Z.nfeats = 4
    Z.alpha = None
    with pytest.raises(ValueError, match=r"^in method 'DataSet_nfeats_set', member 'sample\[i\]\.feat' holds nfeats = 3 "
                                         r"elements, and nfeats = 4 would reach past them$"):
        Z.nfeats = 4
    Z.sample.feat = None
    with pytest.raises(RuntimeError, match="^DataSet_SetData: sample 0 has no feature vector to write into$"):
        Z.SetData(np.zeros((2, 3), np.float32))
    # ... and without sample records the set is refused before anything reads it.
    Z.sample = None
    Z.nfeats = 4
    with pytest.raises(RuntimeError, match="^DataSet is inconsistent: 2 samples of 4 features without their records$"):
        Z.GetData()


def test_the_distance_function_crosses_as_a_value():
    Z = pyvek.CreateDataSet(3, 2)
    l2 = pyvek.WeightedL2NormPtr()
    assert Z.ArcWeight == l2 and _pyvek.DataSet_ArcWeight_get(Z) == l2 and not l2.own()
    Z.ArcWeight = None
    assert Z.ArcWeight is None
    Z.ArcWeight = l2
    # The library's function is no record: nothing owns or releases it, whichever way it is read.
    assert Z.ArcWeight == pyvek.WeightedL2NormPtr() and l2.own() is False and Z.ArcWeight.own() is False
    for other in (pyvek.MetricLearnKernel(0), pyvek.CreateIntArray(2), lambda a, b, w, n: 0.0):
        with pytest.raises(TypeError) as info:
            Z.ArcWeight = other
        assert str(info.value) == "in method 'DataSet_ArcWeight_set', argument 2 of type 'vekArcWeightFun'"
    assert Z.ArcWeight == l2


def test_feature_space_parameters_read_as_copies(capfd):
    Z = pyvek.CreateDataSet(2, 2)
    first, second = Z.fsp, Z.fsp
    # Two reads are two records of their own, not views into the data set.
    assert int(first) != int(second) and first.own() and second.own()
    assert ctypes.string_at(int(first), 56) == ctypes.string_at(int(second), 56)
    # The type has no class: the copies are released by the module itself, silently.
    del first, second
    gc.collect()
    assert capfd.readouterr() == ("", "")
    with pytest.raises(ValueError) as info:
        Z.fsp = None
    assert str(info.value) == "invalid null reference in method 'DataSet_fsp_set', argument 2 of type " \
                              "'vekFeatSpaceParam'"


@pytest.mark.parametrize("entry, args, position", [
    ("WriteDataSet", (pyvek.CreateDataSet(2, 1), None), 2),
    ("ReadDataSet", (None,), 1),
])
def test_a_missing_path_is_refused_not_formatted(tmp_path, monkeypatch, entry, args, position):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as info:
        getattr(pyvek, entry)(*args)
    assert str(info.value) == f"invalid null reference in method '{entry}', argument {position} of type 'char const *'"
    assert list(tmp_path.iterdir()) == []  # no file named "(null)"
