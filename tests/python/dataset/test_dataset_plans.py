"""Sampling plans, the selections that mark a data set directly, random partitions and file-set
splits: each one equals, entry by entry, a model driven by the C library's rand() in the same
process (rand_model); fold sizes and leave-one-out rows equal scikit-learn's; the module's plan
entries."""
import ctypes
import gc

import numpy as np
import pytest
from sklearn.model_selection import KFold, LeaveOneOut

import pyvek
import rand_model as rm
from conftest import run_python
from dataset_ctypes import (
    DataSet,
    DataSetP,
    File,
    FileSet,
    Sampler,
    bind,
    dataset_from_array,
    destroy_dataset,
    destroy_sampler,
    sample_field,
    sampler_rows,
)

TRAIN, TEST = rm.TRAIN, rm.TEST


@pytest.fixture(scope="module")
def lib(libvek):
    return bind(libvek)


def plan(lib, make, s):
    """The rows of the plan `make()` builds after vekRandomSeed(s), the plan released."""
    lib.vekRandomSeed(s)
    S = make()
    rows = sampler_rows(S)
    destroy_sampler(lib, S)
    return rows


def int_array(values):
    a = np.ascontiguousarray(values, dtype=np.int32)
    return a, a.ctypes.data_as(ctypes.POINTER(ctypes.c_int))


@pytest.mark.parametrize("n,k", [(10, 3), (97, 5), (8, 8), (5, 1)])
def test_k_fold_plans_equal_the_model_and_sklearn_sizes(lib, n, k):
    for seed in (0, 12345):
        rows = plan(lib, lambda: lib.vekKFold(n, k), seed)
        rm.seed(seed)
        assert np.array_equal(rows, rm.k_fold(n, k))
        inverse = plan(lib, lambda: lib.vekInverseKFold(n, k), seed)
        rm.seed(seed)
        assert np.array_equal(inverse, rm.k_fold(n, k, inverse=True))
        repeated = plan(lib, lambda: lib.vekNKFold(n, 3, k), seed)
        rm.seed(seed)
        assert np.array_equal(repeated, rm.k_fold(n, k, repetitions=3))
    # the folds have scikit-learn's sizes: the first n mod k one larger
    sizes = [int((row == TEST).sum()) for row in rows]
    if k > 1:
        assert sizes == [len(test) for _, test in KFold(k).split(np.zeros(n))]
    else:
        assert sizes == [n]


def test_leave_one_out_rows_equal_sklearn(lib):
    rows = plan(lib, lambda: lib.vekLeaveOneOut(6), 0)
    for row, (train, test) in zip(rows, LeaveOneOut().split(np.zeros(6)), strict=True):
        assert np.flatnonzero(row == TRAIN).tolist() == train.tolist()
        assert np.flatnonzero(row == TEST).tolist() == test.tolist()


@pytest.mark.parametrize("n,iterations,ntrain", [(50, 4, 13), (7, 3, 7), (9, 2, 0)])
def test_random_subsampling_equals_the_model(lib, n, iterations, ntrain):
    rows = plan(lib, lambda: lib.vekRandomSubsampling(n, iterations, ntrain), 77)
    rm.seed(77)
    assert np.array_equal(rows, rm.random_subsampling(n, iterations, ntrain))
    assert ((rows == TRAIN).sum(axis=1) == ntrain).all()


@pytest.mark.parametrize("counts,n_train", [
    ({1: 5, 2: 3}, 4),       # truncated (2, 1), the shortfall to the first class: (3, 1)
    ({1: 7, 2: 15}, 22),     # a full class never takes the shortfall
    ({4: 33, 2: 41, 9: 26}, 37),
    ({-3: 12, 0: 1, 8: 40}, 20),
])
def test_stratified_plans_equal_the_model(lib, counts, n_train):
    rng = np.random.default_rng(3)
    labels = rng.permutation(np.concatenate([np.full(c, label) for label, c in counts.items()]))
    arr, ptr = int_array(labels)
    rows = plan(lib, lambda: lib.vekStratifiedRandomSubsampling(ptr, len(arr), 5, n_train), 21)
    t = rm.stratified_counts(labels.tolist(), n_train)
    rm.seed(21)
    assert np.array_equal(rows, rm.class_plan(labels.tolist(), 5, t))
    classes = sorted(counts)
    for row in rows:
        assert [int(((row == TRAIN) & (labels == c)).sum()) for c in classes] == t
    if counts == {1: 5, 2: 3}:
        assert t == [3, 1]
    if counts == {1: 7, 2: 15}:
        assert t == [7, 15]


@pytest.mark.parametrize("counts,n_train,t", [({1: 5, 2: 3}, 8, [3, 3]), ({1: 5, 2: 3}, 5, [3, 2]),
                                              ({7: 10, 3: 4, 5: 6}, 10, [4, 3, 3])])
def test_balanced_plans_equal_the_model(lib, capfd, counts, n_train, t):
    labels = np.concatenate([np.full(c, label) for label, c in counts.items()])
    arr, ptr = int_array(labels)
    rows = plan(lib, lambda: lib.vekBalancedRandomSubsampling(ptr, len(arr), 3, n_train), 8)
    assert rm.balanced_counts(labels.tolist(), n_train) == t
    rm.seed(8)
    assert np.array_equal(rows, rm.class_plan(labels.tolist(), 3, t))
    rm.libc.fflush(None)
    warned = "Number of Samples after balancing is < than the required num of train. samples" in capfd.readouterr().out
    assert warned == (sum(t) < n_train)


def test_selections_equal_the_lottery_model(lib):
    n = 120
    Z = dataset_from_array(lib, np.zeros((n, 1), np.float32))
    try:
        z = Z.contents
        for skips, perc in [(0, 0.25), (3, 0.1), (0, 40.0), (2, 7.0)]:
            lib.vekRandomSeed(5)
            t = lib.vekSelectUnsupTrainSamples(Z, skips, perc)
            want_t = int(np.float32(perc) * np.float32(n)) if perc < 1 else int(perc)
            assert t == want_t == z.ntrainsamples
            rm.seed(5)
            taken = rm.lottery(range(n), [skips] * n, t)
            status = sample_field(Z, "status", np.uint32)
            assert np.flatnonzero(status == TRAIN).tolist() == sorted(taken)
            assert (status[status != TRAIN] == TEST).all()

        weights = np.random.default_rng(1).uniform(-100, 5000, n).astype(np.float32)
        weights[::17] = np.nan
        for i in range(n):
            z.sample[i].weight = float(weights[i])
        lib.vekRandomSeed(9)
        t = lib.vekSelectUnsupTrainSamplesByWeight(Z, np.float32(0.3))
        clamped = np.nan_to_num(weights.astype(np.float64), nan=0.0).clip(0, 4095)
        skips = ((4095.0 - clamped) * 100.0 / 4095.0).astype(int)
        rm.seed(9)
        taken = rm.lottery(range(n), skips.tolist(), t)
        assert t == 36
        assert np.flatnonzero(sample_field(Z, "status", np.uint32) == TRAIN).tolist() == sorted(taken)

        # per class: the lottery of each class over its samples in index order, skips 100
        labels = np.random.default_rng(2).integers(1, 4, n)
        for i in range(n):
            z.sample[i].truelabel = int(labels[i])
        z.nclasses = 3
        lib.vekRandomSeed(4)
        count = lib.vekSelectSupTrainSamples(Z, np.float32(0.4))
        rm.seed(4)
        want = []
        for c in (1, 2, 3):
            members = np.flatnonzero(labels == c).tolist()
            quota = min(int(np.float32(len(members)) * np.float32(0.4)), len(members))
            want += rm.lottery(members, [100] * len(members), quota)
        assert np.flatnonzero(sample_field(Z, "status", np.uint32) == TRAIN).tolist() == sorted(want)
        assert count == len(want) == z.ntrainsamples
    finally:
        destroy_dataset(lib, Z)


@pytest.mark.parametrize("n,P,sizes", [(10, 4, [2, 2, 2, 4]), (9, 3, [3, 3, 3]), (40000, 7, [5714] * 6 + [5716])])
def test_random_partitions_equal_the_model(lib, n, P, sizes):
    X = np.arange(n, dtype=np.float32).reshape(n, 1)
    Z = dataset_from_array(lib, X)
    parts = ctypes.POINTER(DataSetP)()
    try:
        lib.vekRandomSeed(31)
        assert lib.vekSplitDatasetIntoRandomlyDataSetArray(Z, P, ctypes.byref(parts), True) == P
        rm.seed(31)
        order = list(range(n))
        rm.shuffle(order)
        f = n // P
        got = [parts[p].contents for p in range(P)]
        assert [g.nsamples for g in got] == sizes
        for p in range(P):
            feats = [got[p].sample[k].feat[0] for k in range(got[p].nsamples)]
            assert feats == order[p * f: p * f + sizes[p]]
    finally:
        lib.vekDestroyDataSetArray(ctypes.byref(parts), P, True)
        destroy_dataset(lib, Z)


def test_file_set_split_equals_the_model(lib, tmp_path):
    labels = [1, 2, 2, 1, 3, 2, 1, 1, 3, 2, 2]
    fs = lib.vekCreateFileSet(len(labels))
    create = lib.vekCreateFile
    create.restype = ctypes.c_void_p
    create.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    for i, label in enumerate(labels):
        fs.contents.files[i] = ctypes.cast(create(b"%s", f"{tmp_path}/{label:06d}_{i:06d}.png".encode()),
                                           ctypes.POINTER(File))
    try:
        for method, n_train in [(0, 4), (1, 6)]:
            train, test = ctypes.POINTER(FileSet)(), ctypes.POINTER(FileSet)()
            lib.vekRandomSeed(13)
            lib.vekSplitFileSetInTwo(fs, n_train, method, ctypes.byref(train), ctypes.byref(test))
            rm.seed(13)
            if method == 0:
                row = rm.random_subsampling(len(labels), 1, n_train)[0]
            else:
                row = rm.class_plan(labels, 1, rm.stratified_counts(labels, n_train))[0]
            marks = [fs.contents.files[i].contents.status[0] for i in range(len(labels))]
            assert marks == row.tolist()
            paths = [fs.contents.files[i].contents.path for i in range(len(labels))]
            assert [train.contents.files[k].contents.path for k in range(train.contents.n)] == \
                [p for p, m in zip(paths, row) if m == TRAIN]
            assert [test.contents.files[k].contents.path for k in range(test.contents.n)] == \
                [p for p, m in zip(paths, row) if m == TEST]
            lib.vekDestroyFileSet(ctypes.byref(train))
            lib.vekDestroyFileSet(ctypes.byref(test))
    finally:
        lib.vekDestroyFileSet(ctypes.byref(fs))


# ---- the module's entries ------------------------------------------------------------------------


def marks(sampler):
    """A module plan's rows, read through its record."""
    return sampler_rows(ctypes.cast(int(sampler.this), ctypes.POINTER(Sampler)))


def test_module_plans_and_their_application():
    # the module and the model share the process's generator
    rm.seed(3)
    S = pyvek.KFold(10, 3)
    assert (S.niters, S.nsamples) == (3, 10)
    rm.seed(3)
    assert np.array_equal(marks(S), rm.k_fold(10, 3))
    rm.seed(11)
    inv = pyvek.InverseKFold(10, 3)
    rm.seed(11)
    assert np.array_equal(marks(inv), rm.k_fold(10, 3, inverse=True))
    rm.seed(2)
    sub = pyvek.RandomSubsampling(12, 2, 5)
    rm.seed(2)
    assert np.array_equal(marks(sub), rm.random_subsampling(12, 2, 5))
    labels = pyvek.CreateIntArrayFromNumPy(np.array([1, 1, 1, 1, 1, 2, 2, 2], np.int32))
    rm.seed(6)
    bal = pyvek.BalancedRandomSubsampling(labels.val, 8, 2, 5)
    rm.seed(6)
    assert np.array_equal(marks(bal), rm.class_plan([1] * 5 + [2] * 3, 2, [3, 2]))

    Z = pyvek.CreateDataSet(12, 1)
    pyvek.SetStatus(Z, pyvek.VEK_SUPERVISED)
    pyvek.DataSetSampling(Z, sub, 1)
    assert Z.ntrainsamples == 5
    z = DataSet.from_address(int(Z.this))
    got = np.array([z.sample[i].status for i in range(12)])
    assert np.array_equal(got, pyvek.VEK_SUPERVISED | marks(sub)[1])
    # a plan made from temporaries lives on its own
    S = pyvek.KFold(20, 4)
    gc.collect()
    assert S.nsamples == 20


def test_module_plan_errors_end_with_the_library_message():
    # Every message is checked natively; here that the module's calls end with them. A plan record
    # given sizes by hand, without rows, is refused rather than read.
    for code, text in [
        ("pyvek.KFold(10, 0)", "Error in vekKFold: \nInvalid number of folds"),
        ("s = pyvek.Sampler(); s.niters = 2; s.nsamples = 3; pyvek.DataSetSampling(pyvek.CreateDataSet(3, 1), s, 0)",
         "Error in vekDataSetSampling: \nSampler is inconsistent: 2 iterations of 3 samples without their marks"),
    ]:
        proc = run_python("import pyvek\n" + code)
        assert proc.returncode == 255 and text in proc.stderr, (code, proc.stderr)
