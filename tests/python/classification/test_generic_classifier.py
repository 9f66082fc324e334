"""The generic classifier against scikit-learn's brute-force nearest neighbours and the C library's
generator; logistic regression against NumPy's least squares and scikit-learn's linear
classifiers, with its model file; image classification by OPF against a 1-nearest-neighbour vote
on the graph's own training samples; the decision-boundary images against the points' labels.
None of these functions is in the Python module: they are reached through ctypes."""
import ctypes
import zipfile

import numpy as np
import pytest
from sklearn.datasets import load_iris, load_wine
from sklearn.linear_model import LogisticRegression, RidgeClassifier
from sklearn.neighbors import KNeighborsClassifier

import classifier_ctypes as cc
import dataset_ctypes as dc
import vek_ctypes as vc

TRAIN, TEST = 4, 2
LIBC = ctypes.CDLL("libc.so.6")


@pytest.fixture(scope="module")
def lib(libvek):
    dc.bind(libvek)
    vc.bind(libvek)
    vc.bind(libvek, vc.BENCH_SIGNATURES)
    import opf_ctypes as oc
    oc.bind(libvek)
    return cc.bind(libvek)


def labelled(lib, X, y, train):
    """A data set of X and true labels y, VEK_TRAIN where `train`, VEK_TEST elsewhere."""
    Z = dc.dataset_from_array(lib, X, y)
    view = dc.samples_view(Z)
    view["status"] = np.where(train, TRAIN, TEST)
    Z.contents.nclasses = int(y.max())
    Z.contents.ntrainsamples = int(train.sum())
    return Z


def split(loader, seed=0):
    X, y = loader(return_X_y=True)
    X = X.astype(np.float32)
    rng = np.random.default_rng(seed)
    train = rng.random(len(y)) < 0.6
    return X, y + 1, train


# ---- kNN, random and SVM kinds ----------------------------------------------------------------------

@pytest.mark.parametrize("loader", [load_iris, load_wine], ids=["iris", "wine"])
@pytest.mark.parametrize("k", [1, 5])
def test_knn_kind_equals_brute_force_neighbours(lib, loader, k):
    X, y, train = split(loader)
    Z = labelled(lib, X, y, train)
    C = lib.vekCreateGenericClassifier(cc.KNN)
    try:
        cc.inner(C, cc.KnnClassifier).contents.k = k
        lib.vekTrainGenericClassifier(C, Z)
        lib.vekPredictGenericClassifier(C, Z)
        got = dc.samples_view(Z)["label"][~train]
        peer = KNeighborsClassifier(k, algorithm="brute").fit(X[train].astype(np.float64), y[train])
        expected = peer.predict(X[~train].astype(np.float64))
        # Where the k-th and the next neighbour are as far (within 1e-6), either may vote.
        d = np.sort(np.linalg.norm(X[~train, None, :].astype(np.float64) - X[None, train, :], axis=2), axis=1)
        clear = np.abs(d[:, k] - d[:, k - 1]) > 1e-6 * np.maximum(d[:, k], 1e-12)
        assert clear.mean() > 0.8
        np.testing.assert_array_equal(got[clear], expected[clear])
    finally:
        cc.destroy_generic(lib, C)
        dc.destroy_dataset(lib, Z)


def test_knn_kind_with_copied_features_outlives_its_training_set(lib):
    X, y, train = split(load_iris, 3)
    Z = labelled(lib, X, y, train)
    C = lib.vekCreateGenericClassifier(cc.KNN)
    cc.inner(C, cc.KnnClassifier).contents.copyFeats = True
    lib.vekTrainGenericClassifier(C, Z)
    dc.destroy_dataset(lib, Z)
    T = labelled(lib, X, y, np.zeros(len(y), bool))
    try:
        lib.vekPredictGenericClassifier(C, T)
        expected = KNeighborsClassifier(1, algorithm="brute").fit(X[train], y[train]).predict(X)
        assert np.mean(dc.samples_view(T)["label"] == expected) > 0.97
    finally:
        cc.destroy_generic(lib, C)
        dc.destroy_dataset(lib, T)


def test_random_kind_replays_the_c_library_generator(lib):
    X, y, train = split(load_wine, 1)
    Z = labelled(lib, X, y, train)
    C = lib.vekCreateGenericClassifier(cc.RANDOM)
    try:
        lib.vekTrainGenericClassifier(C, Z)
        inner = cc.inner(C, cc.RandomClassifier).contents
        p = np.array([inner.probabilities[i] for i in range(inner.nclasses)])
        np.testing.assert_allclose(p, np.bincount(y[train], minlength=4)[1:] / (train.sum() + 1e-8), rtol=1e-12)
        lib.vekRandomSeed(1234)
        lib.vekPredictGenericClassifier(C, Z)
        LIBC.srand(1234)
        r = np.array([LIBC.rand() / 2.0**31 for _ in range(int((~train).sum()))])
        expected = np.minimum(np.searchsorted(np.cumsum(p), r, side="right") + 1, len(p))
        np.testing.assert_array_equal(dc.samples_view(Z)["label"][~train], expected)
    finally:
        cc.destroy_generic(lib, C)
        dc.destroy_dataset(lib, Z)


def test_svm_and_opf_kinds_classify_iris(lib):
    X, y, train = split(load_iris, 2)
    for kind in (cc.SVM, cc.OPFSUP):
        Z = labelled(lib, X, y, train)
        C = lib.vekCreateGenericClassifier(kind)
        try:
            assert C.contents.name == {cc.SVM: b"SVM", cc.OPFSUP: b"OPF-SUP"}[kind]
            lib.vekTrainGenericClassifier(C, Z)
            T = labelled(lib, X, y, np.zeros(len(y), bool))
            lib.vekPredictGenericClassifier(C, T)
            got = dc.samples_view(T)["label"]
            assert np.mean(got[~train] == y[~train]) > 0.9
            dc.destroy_dataset(lib, T)
        finally:
            cc.destroy_generic(lib, C)
            dc.destroy_dataset(lib, Z)


# ---- Logistic regression ------------------------------------------------------------------------------

def standardised_wine(constant=None):
    X, y = load_wine(return_X_y=True)
    X = (X - X.mean(0)) / X.std(0)
    if constant is not None:
        X = np.hstack([X, np.full((len(X), 1), constant)])
    rng = np.random.default_rng(7)
    train = rng.random(len(y)) < 0.6
    return X.astype(np.float32), y + 1, train


def logreg_run(lib, X, y, train):
    Z = labelled(lib, X, y, train)
    m = lib.vekLogRegTrain(Z)
    lib.vekLogRegClassify(m, Z)
    view = dc.samples_view(Z)
    coef = dc.matrix_array(m.contents.coef)
    return m, Z, coef, view["label"].copy(), view["weight"].copy()


def test_logreg_is_the_least_squares_fit(lib):
    X, y, train = standardised_wine()
    m, Z, coef, labels, weights = logreg_run(lib, X, y, train)
    try:
        Xh = np.hstack([X[train].astype(np.float64), np.ones((train.sum(), 1))])
        Y = np.eye(3)[y[train] - 1]
        ref = np.linalg.lstsq(Xh, Y, rcond=None)[0]
        np.testing.assert_allclose(coef, ref, rtol=1e-3, atol=1e-3 * np.abs(ref).max())
        test = ~train
        ridge = RidgeClassifier(alpha=1e-8).fit(X[train], y[train]).predict(X[test])
        assert np.mean(labels[test] == ridge) >= 0.99
        acc = np.mean(labels[test] == y[test])
        peer = LogisticRegression(max_iter=1000).fit(X[train], y[train]).score(X[test], y[test])
        assert abs(acc - peer) <= 0.03
        assert np.all((weights[test] > 0) & (weights[test] < 1))
        scores = np.hstack([X[test], np.ones((test.sum(), 1), np.float32)]) @ coef
        np.testing.assert_array_equal(labels[test], scores.argmax(1) + 1)
        np.testing.assert_allclose(weights[test], 1 / (1 + np.exp(-scores.max(1).astype(np.float64))), rtol=1e-5)
    finally:
        cc.destroy_logreg(lib, m)
        dc.destroy_dataset(lib, Z)


@pytest.mark.parametrize("constant", [0.0, 3.5])
def test_logreg_with_a_constant_feature_trains_as_well(lib, constant):
    X, y, train = standardised_wine()
    m0, Z0, coef0, labels0, _ = logreg_run(lib, X, y, train)
    Xc, _, _ = standardised_wine(constant)
    m, Z, coef, labels, _ = logreg_run(lib, Xc, y, train)
    try:
        np.testing.assert_array_equal(labels[~train], labels0[~train])
        np.testing.assert_allclose(coef[:13], coef0[:13], atol=1e-4)
        # The least-norm solution, as NumPy's: the constant and the bias share the intercept.
        Xh = np.hstack([Xc[train].astype(np.float64), np.ones((train.sum(), 1))])
        ref = np.linalg.lstsq(Xh, np.eye(3)[y[train] - 1], rcond=None)[0]
        np.testing.assert_allclose(coef, ref, rtol=1e-3, atol=1e-3 * np.abs(ref).max())
    finally:
        for mm, ZZ in ((m0, Z0), (m, Z)):
            cc.destroy_logreg(lib, mm)
            dc.destroy_dataset(lib, ZZ)


def test_logreg_file_holds_info_and_coefficients(lib, tmp_path):
    X, y, train = standardised_wine()
    m, Z, coef, labels, weights = logreg_run(lib, X, y, train)
    path = tmp_path / "model.zip"
    try:
        lib.vekWriteLogReg(m, str(path).encode())
        with zipfile.ZipFile(path) as zf:
            assert sorted(zf.namelist()) == ["coef.bin", "info.txt"]
            assert zf.read("info.txt") == b"3 13 0.000000\n"
            raw = zf.read("coef.bin")
        assert np.frombuffer(raw[:8], "<i4").tolist() == [3, 14]
        np.testing.assert_array_equal(np.frombuffer(raw[8:], "<f4").reshape(14, 3), coef)
        back = lib.vekReadLogReg(str(path).encode())
        T = labelled(lib, X, y, train)
        lib.vekLogRegClassify(back, T)
        view = dc.samples_view(T)
        np.testing.assert_array_equal(view["label"], labels)
        np.testing.assert_array_equal(view["weight"], weights)
        # A data set without test samples is left as it was.
        view["status"] = TRAIN
        view["label"] = -5
        lib.vekLogRegClassify(back, T)
        assert np.all(view["label"] == -5)
        cc.destroy_logreg(lib, back)
        dc.destroy_dataset(lib, T)
    finally:
        cc.destroy_logreg(lib, m)
        dc.destroy_dataset(lib, Z)


# ---- Image classification by OPF ------------------------------------------------------------------------

def destroy_trained(lib, g):
    """Releases a trained image classifier's graph and then its data set. The data set's address
    is copied out first: g.contents.Z reads it from the graph's record, which the graph's release
    frees."""
    Z = ctypes.cast(ctypes.cast(g.contents.Z, ctypes.c_void_p).value, dc.DataSetP)
    lib.vekDestroyCplGraph(ctypes.byref(g))
    dc.destroy_dataset(lib, Z)


def test_coffee_pixels_follow_the_nearest_training_sample(lib, tmp_path):
    from PIL import Image as PILImage
    from skimage import data

    rgb = data.coffee()
    path = tmp_path / "coffee.png"
    PILImage.fromarray(rgb).save(path)
    img = lib.vekReadImagePNG(b"%s", str(path).encode())
    ys, xs = rgb.shape[:2]
    rng = np.random.default_rng(3)
    idx = rng.choice(ys * xs, 300, replace=False)
    grey = rgb.reshape(-1, 3).mean(1)
    seeds = vc.labeled_set(lib, [(int(p), 1 + int(grey[p] > 90) + int(grey[p] > 170)) for p in idx])
    g = lib.vekTrainImageClassifierByOPF(img, seeds, 0.0)
    try:
        Zg = g.contents.Z
        view = dc.samples_view(Zg)
        kept = (view["status"] & TRAIN) != 0
        feats = dc.features_of(Zg)[kept]
        T = lib.vekBuildTestImageDataSet(img, 0.0)
        bands = dc.features_of(T)
        dc.destroy_dataset(lib, T)
        fuzzy = vc.ImageP()
        label = lib.vekClassifyImageByOPF(img, g, 0.0, 255, ctypes.byref(fuzzy))
        got = vc.array_from_image(label, (ys * xs,)) + 1
        expected = KNeighborsClassifier(1).fit(feats, view["truelabel"][kept]).predict(bands)
        assert np.mean(got == expected) >= 0.95
        vc.destroy_image(lib, label)
        vc.destroy_image(lib, fuzzy)
    finally:
        destroy_trained(lib, g)
        lib.vekDestroyLabeledSet(ctypes.byref(seeds))
        vc.destroy_image(lib, img)


def test_image_classifier_trains_on_the_cleaned_subsample_of_its_seeds(lib, libvek_path):
    """Above 500 seeds, training keeps a random 500 of them and drops as outliers those whose
    cluster root carries another label: the graph equals one trained over the seeds' data set
    cleaned that way (same draws), and in three well-separated grey regions the outliers are
    exactly the drawn seeds annotated with another region's label."""
    sigs = {"vekImageToMImage": (vc.MImageP, [vc.ImageP, ctypes.c_int]),
            "vekDestroyMImage": (None, [ctypes.POINTER(vc.MImageP)]),
            "vekMImageSeedsToDataSet": (dc.DataSetP, [vc.MImageP, vc.LabeledSetP]),
            "vekSelectSupTrainSamplesWithNoOutliers": (ctypes.c_bool, [dc.DataSetP, ctypes.c_int]),
            "vekRandomSeed": (None, [ctypes.c_uint])}
    own = vc.library(libvek_path, sigs)
    rng = np.random.default_rng(21)
    region = np.repeat(np.arange(3), [14, 13, 13])[None, :].repeat(40, 0)  # (y, x): three bands of x
    values = (np.array([40, 120, 200])[region] + rng.integers(0, 6, region.shape)).astype(np.int32)
    idx = rng.choice(values.size, 700, replace=False)
    wrong = set(int(p) for p in rng.choice(idx, 30, replace=False))
    seed_list = [(int(p), 1 + (int(region.flat[p]) + (p in wrong)) % 3) for p in idx]
    img = vc.image_from_array(lib, values)
    seeds = vc.labeled_set(lib, seed_list)
    M = own.vekImageToMImage(img, 4)  # GRAY_CSPACE
    Zm = own.vekMImageSeedsToDataSet(M, seeds)
    own.vekRandomSeed(5)
    assert own.vekSelectSupTrainSamplesWithNoOutliers(Zm, 500)
    Gm = lib.vekCreateCplGraph(Zm)
    lib.vekSupTrain(Gm)
    own.vekRandomSeed(5)
    g = lib.vekTrainImageClassifierByOPF(img, seeds, 0.0)
    import opf_ctypes as oc
    try:
        got, want = dc.samples_view(g.contents.Z), dc.samples_view(Zm)
        assert got["status"].tolist() == want["status"].tolist()
        np.testing.assert_array_equal(dc.features_of(g.contents.Z), dc.features_of(Zm))
        for key, value in oc.graph_state(Gm).items():
            np.testing.assert_array_equal(oc.graph_state(g)[key], value, err_msg=key)
        status = got["status"]
        drawn = (status & (TRAIN | 8)) != 0  # VEK_OUTLIER
        assert drawn.sum() == 500 and g.contents.nnodes == (status & TRAIN != 0).sum()
        outliers = {seed_list[i][0] for i in np.flatnonzero(status == 8)}
        assert outliers == wrong & {seed_list[i][0] for i in np.flatnonzero(drawn)}
        assert len(outliers) > 5
    finally:
        destroy_trained(lib, g)
        lib.vekDestroyCplGraph(ctypes.byref(Gm))
        dc.destroy_dataset(lib, Zm)
        own.vekDestroyMImage(ctypes.byref(M))
        lib.vekDestroyLabeledSet(ctypes.byref(seeds))
        vc.destroy_image(lib, img)


# ---- Decision-boundary images -------------------------------------------------------------------------

def colours(img):
    n = img.contents.n
    return np.stack([np.ctypeslib.as_array(getattr(img.contents, c), shape=(n,)).astype(np.int64)
                     for c in ("val", "Cb", "Cr")], axis=1)


def painted_by_label(painted, labels, table_distinct):
    """Whether every label is painted in one colour and, when the colour table's entries are all
    different (a random table can give two classes one hue), different labels in different ones."""
    pairs = {(c, y) for c, y in zip(painted, labels)}
    one_colour_each = len(pairs) == len({y for _, y in pairs})
    return one_colour_each and (not table_distinct or len({c for c, _ in pairs}) == len(pairs))


def ppm_colours(path):
    """The distinct colours of a binary PPM file."""
    raw = path.read_bytes()
    fields, i = [], 0
    while len(fields) < 4:
        while raw[i:i + 1].isspace():
            i += 1
        j = i
        while not raw[j:j + 1].isspace():
            j += 1
        fields.append(raw[i:j])
        i = j
    pixels = np.frombuffer(raw[i + 1:], np.uint8).reshape(-1, 3)
    return {tuple(c) for c in pixels}


def test_decision_images_follow_nearest_neighbour_labels(lib, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    X, y = load_iris(return_X_y=True)
    X = X.astype(np.float32)
    Z = labelled(lib, X, y + 1, np.ones(len(y), bool))
    C = lib.vekCreateGenericClassifier(cc.KNN)
    try:
        lib.vekTrainGenericClassifier(C, Z)
        img = lib.vekEstimateClassifierBoundariesDecision(Z, C)
        assert (img.contents.xsize, img.contents.ysize) == (257, 4)
        rgb = [tuple(c) for c in colours(img)]
        # The legend shows the table's entries: the outside colour and one per class.
        table_distinct = len(ppm_colours(tmp_path / "b.ppm")) == 4
        peer = KNeighborsClassifier(1, algorithm="brute").fit(X, y + 1)
        for f in range(4):
            a, b = X[X[:, f].argmin()], X[X[:, f].argmax()]
            step = (b - a) / np.float32(256)
            points = (a[None, :] + np.arange(257, dtype=np.float32)[:, None] * step[None, :]).astype(np.float32)
            d = np.sort(np.linalg.norm(points[:, None, :].astype(np.float64) - X[None, :, :], axis=2), axis=1)
            clear = d[:, 1] - d[:, 0] > 1e-6 * np.maximum(d[:, 1], 1e-12)
            expected = peer.predict(points)
            row = rgb[f * 257:(f + 1) * 257]
            assert painted_by_label([r for r, c in zip(row, clear) if c], expected[clear], table_distinct)
        for name, size in (("a.ppm", (257, 4)), ("b.ppm", (20, 200))):
            assert (tmp_path / name).exists()
            head = (tmp_path / name).read_bytes()[:20].split()
            assert head[0] == b"P6" and (int(head[1]), int(head[2])) == size
        vc.destroy_image(lib, img)
        grid = lib.vekEstimateClassifierBoundariesDecision2(Z, C)
        assert (grid.contents.xsize, grid.contents.ysize) == (21, 40)
        vc.destroy_image(lib, grid)
    finally:
        cc.destroy_generic(lib, C)
        dc.destroy_dataset(lib, Z)
