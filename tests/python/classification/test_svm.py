"""The SVM front end against libsvm itself (Debian's libsvm.so.3 through ctypes, trained on the same
rows in the same order) and against scikit-learn's SVC, on the wine and iris data sets: labels,
support vectors, decision functions, probability estimates, one-versus-all orientation, precomputed
kernels, kernelized data sets and model files."""
import ctypes

import numpy as np
import pytest
from sklearn.datasets import load_iris, load_wine
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVC

import dataset_ctypes as dc
import svm_ctypes as sc

TEST, TRAIN = 2, 4
# The process's own symbols: free() must be the allocator the library's malloc() came from (the
# sanitizer's, when it is preloaded).
LIBC = ctypes.CDLL(None)
LIBC.free.argtypes = [ctypes.c_void_p]


@pytest.fixture(scope="module")
def lib(libvek):
    dc.bind(libvek)
    return sc.bind(libvek)


@pytest.fixture(scope="module")
def libsvm():
    return sc.load_libsvm()


def scaled(loader):
    X, y = loader(return_X_y=True)
    return StandardScaler().fit_transform(X).astype(np.float32), y.astype(int) + 1


class Split:
    """A data set over every row, training rows marked VEK_TRAIN and the others VEK_TEST."""

    def __init__(self, lib, X, y, train):
        self.lib = lib
        self.Z = dc.dataset_from_array(lib, X, y)
        view = dc.samples_view(self.Z)
        view["status"] = np.where(train, TRAIN, TEST)
        z = self.Z.contents
        z.nclasses = int(y.max())
        z.ntrainsamples = int(train.sum())
        self.train = train

    def labels(self):
        return dc.samples_view(self.Z)["label"].copy()

    def weights(self):
        return dc.samples_view(self.Z)["weight"].copy()

    def close(self):
        dc.destroy_dataset(self.lib, self.Z)


def every_third(n):
    return np.arange(n) % 3 != 0


@pytest.mark.parametrize("loader", [load_wine, load_iris], ids=["wine", "iris"])
@pytest.mark.parametrize("kernel", [sc.LINEAR, sc.RBF], ids=["linear", "rbf"])
def test_one_versus_one_equals_libsvm(lib, libsvm, loader, kernel):
    X, y = scaled(loader)
    train = every_third(len(y))
    split = Split(lib, X, y, train)
    svm = lib.vekCreateSVM(0 if kernel == sc.LINEAR else 1, 0, 1.0, 0.05)
    lib.vekSVMTrain(svm, split.Z)
    peer = sc.Peer(libsvm, X[train], y[train], kernel, C=1.0, gamma=0.05 if kernel == sc.RBF else 0.0)
    try:
        errors = lib.vekSVMClassify(svm, split.Z, TEST)
        got = split.labels()[~train]
        expected = peer.predict(X[~train])
        np.testing.assert_array_equal(got, expected)
        assert errors == int((got != y[~train]).sum())
        n = ctypes.c_int()
        idx = lib.vekExtractSupportVectorIndices(svm, 0, ctypes.byref(n))
        np.testing.assert_array_equal(np.array(idx[:n.value]) + 1, peer.sv_indices())
        LIBC.free(ctypes.cast(idx, ctypes.c_void_p))
        model = svm.contents.model[0].contents
        m = peer.model.contents
        assert [model.rho[i] for i in range(3)] == [m.rho[i] for i in range(3)]
        # scikit-learn's fork agrees in accuracy (it orders classes its own way).
        ref = SVC(kernel="linear" if kernel == sc.LINEAR else "rbf", C=1.0, gamma=0.05, tol=1e-5)
        ref.fit(X[train], y[train])
        assert abs(np.mean(ref.predict(X[~train]) == y[~train]) - np.mean(got == y[~train])) <= 0.05
    finally:
        peer.close()
        lib.vekDestroySVM(svm)
        split.close()


@pytest.mark.parametrize("loader", [load_wine, load_iris], ids=["wine", "iris"])
def test_probability_weights_equal_libsvm_estimates(lib, libsvm, loader):
    X, y = scaled(loader)
    train = every_third(len(y))
    # Classes first met as 2, 1, 3 in training order.
    order = np.argsort(np.where(y == 2, 0, np.where(y == 1, 1, 2)), kind="stable")
    order = np.concatenate([order[i::3] for i in range(3)])
    X, y = X[order], y[order]
    split = Split(lib, X, y, train)
    svm = lib.vekCreateSVM(1, 0, 1.0, 0.05)
    svm.contents.params.contents.probability = 1
    LIBC.srand(11)
    lib.vekSVMTrain(svm, split.Z)
    LIBC.srand(11)
    peer = sc.Peer(libsvm, X[train], y[train], sc.RBF, gamma=0.05, probability=1)
    try:
        assert peer.labels()[:2] == [2, 1]
        lib.vekSVMClassify(svm, split.Z, TEST)
        labels, estimates = peer.probability(X[~train])
        np.testing.assert_array_equal(split.labels()[~train], labels)
        at = [peer.labels().index(v) for v in labels]
        expected = estimates[np.arange(len(labels)), at].astype(np.float32)
        np.testing.assert_array_equal(split.weights()[~train], expected)
    finally:
        peer.close()
        lib.vekDestroySVM(svm)
        split.close()


@pytest.mark.parametrize("classes", [(2, 1, 3), (2, 1)], ids=["three", "two"])
def test_one_versus_all_orients_every_model(lib, libsvm, classes):
    X, y = scaled(load_wine)
    keep = np.isin(y, classes)
    X, y = X[keep], y[keep]
    # Shuffled so that labels first appear in the order of `classes`.
    rng = np.random.default_rng(5)
    perm = rng.permutation(len(y))
    firsts = [int(np.flatnonzero(y[perm] == c)[0]) for c in classes]
    head = [perm[i] for i in firsts]
    perm = np.array(head + [p for p in perm if p not in head])
    X, y = X[perm], y[perm]
    train = np.ones(len(y), bool)
    split = Split(lib, X, y, train)
    svm = lib.vekCreateLinearSVC(1.0)
    lib.vekSVMTrain(svm, split.Z)
    machine = svm.contents
    order = list(classes)
    assert [machine.truelabel[i] for i in range(machine.nmodels)] == order
    # A two-class machine trains model 0 only.
    peers = [sc.Peer(libsvm, X, np.where(y == c, 1, -1), sc.LINEAR) for c in order[:1 if len(order) == 2 else 3]]
    try:
        oriented = np.stack([p.decision(X) for p in peers], axis=1)
        if len(order) == 2:
            oriented = np.concatenate([oriented, -oriented], axis=1)
        view = dc.samples_view(split.Z)
        view["status"] |= TEST
        M = dc.MatrixP()
        lib.vekSVMLinearClassifyOVA(svm, split.Z, TEST, ctypes.byref(M))
        scores = dc.matrix_array(M)
        dc.destroy_matrix(lib, M)
        largest = np.abs(scores).max()
        np.testing.assert_allclose(scores, oriented, rtol=0, atol=1e-5 * largest)
        np.testing.assert_array_equal(split.labels(), np.array(order)[oriented.argmax(axis=1)])
        if len(order) == 2:
            np.testing.assert_array_equal(scores[:, 1], -scores[:, 0])
        # Through libsvm's own prediction: the same labels.
        lib.vekSVMClassifyOVA(svm, split.Z, TEST)
        np.testing.assert_array_equal(split.labels(), np.array(order)[oriented.argmax(axis=1)])
        np.testing.assert_allclose(split.weights(), 1 - np.exp(-np.abs(oriented.max(axis=1))), rtol=1e-6, atol=1e-7)
    finally:
        for p in peers:
            p.close()
        lib.vekDestroySVM(svm)
        split.close()


def test_precomputed_kernels_equal_libsvm(lib, libsvm):
    X, y = scaled(load_wine)
    train = every_third(len(y))
    Ztr = Split(lib, X[train], y[train], np.ones(train.sum(), bool))
    Zte = Split(lib, X[~train], y[~train], np.zeros((~train).sum(), bool))
    Ktr = lib.vekKernelizeDataSet(Ztr.Z, Ztr.Z, 0, False, None)
    Kte = lib.vekKernelizeDataSet(Ztr.Z, Zte.Z, 0, False, None)
    svm = lib.vekCreateSVM(2, 0, 1.0, 0.0)
    try:
        Ftr, Fte = dc.features_of(Ktr), dc.features_of(Kte)
        np.testing.assert_allclose(Ftr, X[train] @ X[train].T, rtol=1e-5, atol=1e-4)
        np.testing.assert_allclose(Fte, X[~train] @ X[train].T, rtol=1e-5, atol=1e-4)
        lib.vekSVMTrainOVO(svm, Ktr, Ztr.Z)
        lib.vekSVMClassify(svm, Kte, TEST)
        peer = sc.Peer(libsvm, Ftr, y[train], sc.PRECOMPUTED)
        got = dc.samples_view(Kte)["label"].copy()
        np.testing.assert_array_equal(got, peer.predict(Fte))
        peer.close()
        ref = SVC(kernel="precomputed", C=1.0, tol=1e-5).fit(Ftr.astype(np.float64), y[train])
        assert abs(np.mean(ref.predict(Fte.astype(np.float64)) == y[~train]) - np.mean(got == y[~train])) <= 0.05
    finally:
        lib.vekDestroySVM(svm)
        dc.destroy_dataset(lib, Ktr)
        dc.destroy_dataset(lib, Kte)
        Ztr.close()
        Zte.close()


def test_model_files_score_as_the_machine_and_as_libsvm_reads_them(lib, libsvm, tmp_path):
    X, y = scaled(load_iris)
    train = every_third(len(y))
    split = Split(lib, X, y, train)
    svm = lib.vekCreateSVM(1, 0, 1.0, 0.05)
    lib.vekSVMTrain(svm, split.Z)
    lib.vekSVMClassify(svm, split.Z, TEST)
    before = split.labels()
    path = str(tmp_path / "machine.zip").encode()
    lib.vekWriteSVM(svm, path)
    back = lib.vekReadSVM(path)
    try:
        assert back.contents.multiClass == 0 and back.contents.nmodels == 1
        dc.samples_view(split.Z)["label"] = 0
        lib.vekSVMClassify(back, split.Z, TEST)
        np.testing.assert_array_equal(split.labels(), before)
        # The block is libsvm's own model: libsvm reads it and predicts the same.
        libsvm.svm_save_model(str(tmp_path / "m.txt").encode(), back.contents.model[0])
        m = libsvm.svm_load_model(str(tmp_path / "m.txt").encode())
        nodes, _block = sc.dense_nodes(X[~train])
        np.testing.assert_array_equal([int(libsvm.svm_predict(m, nodes[i])) for i in range((~train).sum())],
                                      before[~train])
        libsvm.svm_free_and_destroy_model(ctypes.byref(m))
        kept = back.contents.Z
        assert kept and kept.contents.nsamples == len(y)
        dc.destroy_dataset(lib, kept)
    finally:
        lib.vekDestroySVM(back)
        lib.vekDestroySVM(svm)
        split.close()
