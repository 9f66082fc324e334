"""Subsets, merges, concatenation, ambiguity removal and swaps of data sets against NumPy models:
boolean masks with the record-field rules of each subset, np.concatenate for merges, np.hstack for
concatenation, an O(n^2) scan for ambiguous samples and the rand() model for swaps; the module's
subset entries."""
import ctypes
import gc

import numpy as np
import pytest

import pyvek
import rand_model as rm
from conftest import run_python
from dataset_ctypes import (
    DataSet,
    DataSetP,
    bind,
    dataset_from_array,
    destroy_dataset,
    features_of,
    sample_field,
)

FIELDS = {"truelabel": np.int32, "label": np.int32, "id": np.int32, "group": np.int32, "weight": np.float32,
          "status": np.uint32, "numberTimesChecked": np.int32, "isSupervised": bool}


@pytest.fixture(scope="module")
def lib(libvek):
    lib = bind(libvek)
    lib.vekCreateImage.restype = ctypes.c_void_p
    lib.vekCreateImage.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int]
    lib.vekDestroyImage.restype = None
    lib.vekDestroyImage.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
    lib.vekDestroyDataSetWithoutFeatVectors.restype = None
    lib.vekDestroyDataSetWithoutFeatVectors.argtypes = [ctypes.POINTER(DataSetP)]
    return lib


def random_set(lib, n, d, seed, with_ref=False):
    """A data set with random features and sample fields, and the same as NumPy arrays."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d)).astype(np.float32)
    fields = {
        "truelabel": rng.integers(0, 5, n), "label": rng.integers(1, 5, n), "id": rng.permutation(n),
        "group": rng.integers(0, 4, n), "weight": rng.random(n).astype(np.float32),
        "status": rng.choice([2, 4, 6, 1, 16, 68], n), "numberTimesChecked": rng.integers(0, 9, n),
        "isSupervised": rng.random(n) < 0.5,
    }
    Z = dataset_from_array(lib, X)
    z = Z.contents
    for i in range(n):
        s = z.sample[i]
        for name, values in fields.items():
            setattr(s, name, values[i].item())
    z.nclasses, z.ngroups, z.ntrainsamples = 4, 3, int(((fields["status"] & 4) != 0).sum())
    lib.vekSetDistanceFunction(Z, 5)
    z.alpha[0] = 0.25
    if with_ref:
        img = ctypes.c_void_p(lib.vekCreateImage(n, 1, 1))
        lib.vekSetRefData(Z, img, 1)
        lib.vekDestroyImage(ctypes.byref(img))
        for i in range(n):  # vekSetRefData numbers the ids; give them back
            z.sample[i].id = int(fields["id"][i])
    return Z, X, {k: np.asarray(v, dtype=FIELDS[k]) for k, v in fields.items()}


def fields_of(Z):
    return {k: sample_field(Z, k, t) for k, t in FIELDS.items()}


SUBSETS = [
    # name, argument, mask, fields written as (copied, set), status, nclasses, ngroups, ntrainsamples
    ("vekExtractSamples", 4 | 2, lambda f: (f["status"] & 6) != 0, "all", None, "source", "source", "size"),
    ("vekExtractSamples", 16, lambda f: (f["status"] & 16) != 0, "all", None, "source", "source", 0),
    ("vekExtractClass", 3, lambda f: f["truelabel"] == 3, ("truelabel", "label", "group", "weight"), 68, 3, "source",
     0),
    ("vekExtractGroup", 2, lambda f: f["group"] == 2, ("group", "truelabel", "label", "weight"), 4, "source", 2, 0),
    ("vekExtractObjectClasses", None, lambda f: f["truelabel"] > 1, ("label", "weight"), 4, 2, 0, 0),
]


@pytest.mark.parametrize("with_ref", [False, True])
@pytest.mark.parametrize("case", SUBSETS, ids=lambda c: f"{c[0]}-{c[1]}")
def test_subsets_equal_boolean_masks(lib, case, with_ref):
    name, arg, mask_of, copied, status, nclasses, ngroups, ntrain = case
    Z, X, f = random_set(lib, 3000, 6, 1, with_ref)
    mask = mask_of(f)
    fn = getattr(lib, name)
    R = fn(Z) if arg is None else fn(Z, arg)
    try:
        r, z = R.contents, Z.contents
        m = int(mask.sum())
        assert r.nsamples == m > 0
        assert np.array_equal(features_of(R), X[mask])
        got = fields_of(R)
        written = [k for k in FIELDS if k != "id"] if copied == "all" else copied  # ids: the rule below
        for k in written:
            assert np.array_equal(got[k], f[k][mask]), k
        if status is not None:
            assert (got["status"] == status).all()
        if name == "vekExtractObjectClasses":
            assert (got["truelabel"] == 2).all()
        # the id rule
        assert np.array_equal(got["id"], f["id"][mask] if with_ref else np.arange(m))
        for field_, want in (("nclasses", nclasses), ("ngroups", ngroups), ("ntrainsamples", ntrain)):
            want = getattr(z, field_) if want == "source" else (m if want == "size" else want)
            assert getattr(r, field_) == want, field_
        assert (r.function_number, r.alpha[0], r.ref_data_type) == (5, 0.25, 1 if with_ref else 0)
        assert (r.ref_data is not None) == with_ref
        if with_ref:
            assert r.ref_data != z.ref_data  # a copy
    finally:
        destroy_dataset(lib, R)
        destroy_dataset(lib, Z)


def test_index_ranges_and_splits_equal_slices(lib):
    Z, X, f = random_set(lib, 500, 3, 2)
    try:
        for begin, end in [(0, 499), (17, 17), (100, 350)]:
            R = lib.vekExtractDataSet(Z, begin, end)
            sl = slice(begin, end + 1)
            assert np.array_equal(features_of(R), X[sl])
            got = fields_of(R)
            for k in ("truelabel", "label", "id", "group", "weight", "status", "isSupervised"):
                assert np.array_equal(got[k], f[k][sl]), k
            assert (got["numberTimesChecked"] == 0).all()  # not part of a sample copy
            r = R.contents
            assert r.nclasses == len(np.unique(f["truelabel"][sl]))  # 0 counts as a value
            assert r.ngroups == len(np.unique(f["group"][sl]))
            assert r.ntrainsamples == int(((f["status"][sl] & 4) != 0).sum())
            destroy_dataset(lib, R)
    finally:
        destroy_dataset(lib, Z)


def test_merges_equal_concatenation(lib):
    A, XA, fa = random_set(lib, 700, 4, 3)
    B, XB, fb = random_set(lib, 400, 4, 4)
    lib.vekSetDistanceFunction(B, 5)
    B.contents.alpha[0] = 0.25
    A.contents.ntrainsamples = 0  # seed sets carry marks with a count of 0: recounted
    M = lib.vekMergeDataSets(A, B)
    try:
        assert np.array_equal(features_of(M), np.concatenate([XA, XB]))
        got = fields_of(M)
        for k in ("truelabel", "label", "id", "group", "weight", "status"):
            assert np.array_equal(got[k], np.concatenate([fa[k], fb[k]])), k
        labels = np.unique(got["truelabel"])
        m = M.contents
        assert m.nclasses == len(labels) - (0 in labels)
        assert m.ntrainsamples == int(((got["status"] & 4) != 0).sum())
        assert m.ngroups == 3

        arr = (DataSetP * 4)(A, DataSetP(), B, A)
        for copy in (True, False):
            R = lib.vekMergeDataSetArray(arr, 4, copy)
            assert np.array_equal(features_of(R), np.concatenate([XA, XB, XA]))
            assert np.array_equal(sample_field(R, "id", np.int32), np.arange(1800))
            assert np.array_equal(sample_field(R, "truelabel", np.int32),
                                  np.concatenate([fa["truelabel"], fb["truelabel"], fa["truelabel"]]))
            assert R.contents.ntrainsamples == int(((np.concatenate([fa["status"], fb["status"], fa["status"]])
                                                     & 4) != 0).sum())
            if copy:
                destroy_dataset(lib, R)
            else:  # the shared vectors belong to A and B
                lib.vekDestroyDataSetWithoutFeatVectors(ctypes.byref(R))

        C = lib.vekConcatDatasetFeatures((DataSetP * 3)(A, A, A), 3)
        assert np.array_equal(features_of(C), np.hstack([XA, XA, XA]))
        destroy_dataset(lib, C)
    finally:
        destroy_dataset(lib, M)
        destroy_dataset(lib, A)
        destroy_dataset(lib, B)


@pytest.mark.parametrize("fnum", [1, 10])
def test_ambiguity_removal_equals_an_o2_scan(lib, fnum):
    # Small integer features: distance 0 means equal features, for every distance used here.
    rng = np.random.default_rng(fnum)
    n = 1500
    X = rng.integers(0, 6, (n, 3)).astype(np.float32)
    labels = rng.integers(1, 4, n)
    Z = dataset_from_array(lib, X, labels)
    Z.contents.nclasses = 3
    lib.vekSetDistanceFunction(Z, fnum)
    for i in range(n):
        Z.contents.sample[i].id = i
    R = lib.vekEliminateAmbiguousSamples(Z)
    try:
        same = (X[:, None, :] == X[None, :, :]).all(axis=2)
        other = labels[:, None] != labels[None, :]
        keep = ~(same & other).any(axis=1)
        assert np.array_equal(sample_field(R, "id", np.int32), np.flatnonzero(keep))
        assert np.array_equal(features_of(R), X[keep])
        assert (sample_field(R, "status", np.uint32) == 1).all()
    finally:
        destroy_dataset(lib, R)
        destroy_dataset(lib, Z)


def test_swaps_equal_the_rand_model(lib):
    train, Xt, ft = random_set(lib, 40, 2, 5)
    test, Xs, fs = random_set(lib, 12, 2, 6)
    not_svs = np.array([3, 8, 11, 20, 21, 30, 39], np.int32)
    errors = np.array([5, 0, 9, 2], np.int32)
    rm.seed(17)
    pairs, order = rm.switch_not_svs(not_svs.tolist(), len(errors))
    lib.vekRandomSeed(17)
    ptr = not_svs.ctypes.data_as(ctypes.POINTER(ctypes.c_int))
    lib.vekSwitchNotSVsPerErrorSamples(train, test, ptr, len(not_svs), errors.ctypes.data_as(ctypes.POINTER(ctypes.c_int)),
                                       len(errors))
    try:
        assert not_svs.tolist() == order
        X1, X2 = Xt.copy(), Xs.copy()
        ids1, ids2 = ft["id"].copy(), fs["id"].copy()
        g1 = ft["group"].copy()
        for cand, j in pairs:
            e = errors[j]
            X1[cand], X2[e] = Xs[e].copy(), Xt[cand].copy()
            ids1[cand], ids2[e] = fs["id"][e], ft["id"][cand]
        assert np.array_equal(features_of(train), X1)
        assert np.array_equal(features_of(test), X2)
        assert np.array_equal(sample_field(train, "id", np.int32), ids1)
        assert np.array_equal(sample_field(test, "id", np.int32), ids2)
        assert np.array_equal(sample_field(train, "group", np.int32), g1)  # groups stay
    finally:
        destroy_dataset(lib, train)
        destroy_dataset(lib, test)


# ---- the module's entries ------------------------------------------------------------------------


def module_set(n):
    Z = pyvek.CreateDataSet(n, 2)
    z = DataSet.from_address(int(Z.this))
    for i in range(n):
        z.sample[i].feat[0] = float(i)
        z.sample[i].group = i % 3 + 1
        z.sample[i].status = 4 if i % 2 else 2
    Z.ngroups = 3
    return Z


def firsts(Z):
    z = DataSet.from_address(int(Z.this))
    return [z.sample[i].feat[0] for i in range(z.nsamples)]


def test_module_subsets_and_split():
    train = pyvek.ExtractSamples(module_set(9), pyvek.VEK_TRAIN)
    gc.collect()  # the source was a temporary: the subset owns its copies
    assert firsts(train) == [1, 3, 5, 7] and train.ntrainsamples == 4
    group = pyvek.ExtractGroup(module_set(9), 2)
    gc.collect()
    assert firsts(group) == [1, 4, 7] and group.ngroups == 2
    Z1, Z2 = pyvek.SplitDataSetAt(module_set(5), 2, None, None)
    gc.collect()
    assert firsts(Z1) == [0, 1] and firsts(Z2) == [2, 3, 4]
    assert Z1.nclasses == 1 and Z2.ngroups == 3


def test_module_subset_errors_end_with_the_library_message():
    for code, text in [
        ("pyvek.ExtractSamples(pyvek.CreateDataSet(3, 1), pyvek.VEK_TRAIN)",
         "Error in vekExtractSamples: \nThere are no samples from the desired status"),
        ("pyvek.SplitDataSetAt(pyvek.CreateDataSet(3, 1), 3, None, None)",
         "Error in vekSplitDataSetAt: \nInvalid sample idx for splitting: 3... Try one in [1, nsamples-1]"),
    ]:
        proc = run_python("import pyvek\n" + code)
        assert proc.returncode == 255 and text in proc.stderr, (code, proc.stderr)
