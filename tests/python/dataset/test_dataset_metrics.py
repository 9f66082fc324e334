"""Vector statistics against NumPy and SciPy, and the classification measures against
scikit-learn on the digits data set (1-NN trained on the first 1000 images, the rest tested):
confusion matrix, accuracy, balanced accuracy, macro F, Cohen's kappa (with the matrix it leaves
in "confusion.csv"), Matthews correlation and the two-class F-score; the OPF and weighted
accuracies against NumPy models, and their prints byte for byte."""
import ctypes

import numpy as np
import pytest
from scipy.spatial.distance import mahalanobis
from scipy.stats import entropy
from sklearn.datasets import load_digits
from sklearn.metrics import (
    accuracy_score,
    balanced_accuracy_score,
    cohen_kappa_score,
    confusion_matrix,
    f1_score,
    matthews_corrcoef,
)

import pyvek
import rand_model as rm
from dataset_ctypes import (
    DataSet,
    FloatArray,
    MatrixP,
    bind,
    dataset_from_array,
    destroy_dataset,
)

f32 = np.float32
c_float_p = ctypes.POINTER(ctypes.c_float)
c_int_p = ctypes.POINTER(ctypes.c_int)


@pytest.fixture(scope="module")
def lib(libvek):
    return bind(libvek)


def fp(a):
    return a.ctypes.data_as(c_float_p)


def ip(a):
    return a.ctypes.data_as(c_int_p)


def printed(capfd):
    rm.libc.fflush(None)
    return capfd.readouterr().out


# ---- statistics ------------------------------------------------------------------------------------


def test_sums_extrema_and_medians(lib):
    rng = np.random.default_rng(0)
    for n in (1, 2, 7, 1000, 1001):
        x = rng.normal(size=n).astype(f32)
        x[rng.integers(0, n, n // 3)] = x[0]  # ties
        assert lib.vekSumFloatArray(fp(x), n) == np.cumsum(x, dtype=f32)[-1]  # index order
        assert lib.vekMaxIndexFloatArray(fp(x), n) == np.argmax(x)  # the first of equal maxima
        assert lib.vekMinIndexFloatArray(fp(x), n) == np.argmin(x)
        assert lib.vekMedianFloatArray(fp(x), n) == np.median(x)
        v = rng.integers(-50, 50, n).astype(np.int32)
        s = np.sort(v)
        if n % 2:
            want = s[n // 2]
        else:
            mean = (f32(s[n // 2 - 1]) + f32(s[n // 2])) * f32(0.5)
            want = int(np.sign(mean) * np.floor(abs(mean) + 0.5))  # halves away from zero
        assert lib.vekMedianIntArray(ip(v), n) == want
        w = rng.random(n).astype(f32)
        W = np.cumsum(w, dtype=f32)[-1]
        share, wmed = f32(0), None
        for i in np.argsort(x, kind="stable"):
            share = f32(share + w[i] / W)
            if share >= 0.5:
                wmed = x[i]
                break
        assert lib.vekWeightedMedianFloatArray(fp(x), n, fp(w)) == (wmed if wmed is not None else np.sort(x)[-1])


def test_variance_correlation_mici_kl_and_mahalanobis(lib):
    rng = np.random.default_rng(1)
    for n in (3, 50, 999):
        a = rng.normal(2, 3, n).astype(f32)
        b = (0.4 * a + rng.normal(size=n)).astype(f32)
        assert lib.vekVarianceFloatArray(fp(a), n) == pytest.approx(np.var(a.astype(np.float64)), rel=1e-5)
        r = lib.vekCorrCoef(fp(a), fp(b), n)
        assert r == pytest.approx(np.corrcoef(a, b)[0, 1], abs=1e-5)
        cov = np.cov(np.vstack([a, b]).astype(np.float64), bias=True)
        assert lib.vekMICI(fp(a), fp(b), n) == pytest.approx(2 * np.linalg.eigvalsh(cov)[0], rel=1e-3, abs=1e-4)

        P, Q = rng.random(n).astype(f32) * 5, rng.random(n).astype(f32) + 0.1
        P[::4] = 0
        arrays = []
        for v in (P, Q):
            arr = lib.vekCreateFloatArray(n)
            ctypes.memmove(arr.contents.val, v.ctypes.data, v.nbytes)
            arrays.append(arr)
        assert lib.vekKullbackLeiblerDivergence(*arrays) == pytest.approx(entropy(P, Q), rel=1e-5, abs=1e-6)
        for arr in arrays:
            lib.vekDestroyFloatArray(ctypes.byref(arr))

    # d^T M d over the bands of two voxels = SciPy's Mahalanobis distance squared
    m = 5
    img = lib.vekCreateMImage(4, 1, 1, m)
    bands = rng.normal(size=(4, m)).astype(f32)
    ctypes.memmove(img.contents.data.contents.val, bands.ctypes.data, bands.nbytes)
    A = rng.normal(size=(m, m))
    VI = np.linalg.inv(A @ A.T + m * np.eye(m))
    got = lib.vekMImageMahalanobisDouble(img, VI.ctypes.data_as(ctypes.POINTER(ctypes.c_double)), 1, 3)
    d = (bands[1] - bands[3]).astype(np.float64)  # the differences are taken in float
    assert got == pytest.approx(mahalanobis(d, np.zeros(m), VI) ** 2, rel=1e-12)
    assert got == pytest.approx(mahalanobis(bands[1].astype(np.float64), bands[3].astype(np.float64), VI) ** 2,
                                rel=1e-6)
    lib.vekDestroyMImage(ctypes.byref(img))


# ---- classification measures on the digits ----------------------------------------------------------


@pytest.fixture(scope="module")
def digits():
    X, y = load_digits(return_X_y=True)
    X = X.astype(np.float32)
    train, test = slice(0, 1000), slice(1000, None)
    A, B = X[test].astype(np.float64), X[train].astype(np.float64)  # small integers: exact distances
    d2 = (A * A).sum(1)[:, None] + (B * B).sum(1)[None, :] - 2 * A @ B.T
    pred = y.copy()
    pred[test] = y[train][np.argmin(d2, axis=1)]
    return X, y, pred


def scored(lib, X, truelabel, label, nclasses, ntrain=1000):
    Z = dataset_from_array(lib, X, truelabel)
    z = Z.contents
    for i in range(len(truelabel)):
        z.sample[i].label = int(label[i])
        z.sample[i].status = 4 if i < ntrain else 2
    z.nclasses = nclasses
    z.ntrainsamples = ntrain
    return Z


def matrix_array(M):
    m = M.contents
    return np.ctypeslib.as_array(m.val, shape=(m.nrows * m.ncols,)).reshape(m.nrows, m.ncols).copy()


def test_scores_equal_scikit_learn(lib, digits, tmp_path, monkeypatch):
    X, y, pred = digits
    monkeypatch.chdir(tmp_path)
    Z = scored(lib, X, y + 1, pred + 1, 10)
    t, p = y[1000:] + 1, pred[1000:] + 1
    labels = list(range(1, 11))
    try:
        cm = confusion_matrix(t, p, labels=labels)
        assert 0 < np.trace(cm) < cm.sum()  # some errors to score
        M = lib.vekComputeConfusionMatrix(Z, False)
        assert np.array_equal(matrix_array(M), cm.astype(np.float32))
        lib.vekDestroyMatrix(ctypes.byref(M))
        M = lib.vekComputeConfusionMatrix(Z, True)
        rows = cm.sum(axis=1, keepdims=True)
        assert np.array_equal(matrix_array(M), (cm / (rows + 1e-7)).astype(np.float32))
        lib.vekDestroyMatrix(ctypes.byref(M))

        assert lib.vekTruePositives(Z) == pytest.approx(accuracy_score(t, p), abs=1e-6)
        assert lib.vekNormAccuracy(Z) == pytest.approx(balanced_accuracy_score(t, p), abs=1e-6)
        assert lib.vekFscoreMulticlass(Z) == pytest.approx(f1_score(t, p, average="macro"), abs=1e-6)
        assert lib.vekCohenKappaScore(Z) == pytest.approx(cohen_kappa_score(t, p), abs=1e-5)
        assert np.array_equal(np.load("confusion.csv"), cm.astype(np.float32))  # a .npy file despite its name
        assert sorted(p_.name for p_ in tmp_path.iterdir()) == ["confusion.csv"]

        # the accuracies over the samples without VEK_TRAIN, by their NumPy model
        n_c = np.bincount(t, minlength=11)[1:].astype(np.float32)
        fn_c = np.bincount(t[t != p], minlength=11)[1:].astype(np.float32)
        fp_c = np.bincount(p[t != p], minlength=11)[1:].astype(np.float32)
        N = f32(len(t))
        fn_rate = np.where(n_c > 0, fn_c / np.maximum(n_c, 1), fn_c).astype(f32)
        fp_rate = np.where(N - n_c > 0, fp_c / np.maximum(N - n_c, 1), fp_c).astype(f32)
        err = (fp_rate + fn_rate).astype(f32)
        assert lib.vekOPFAccuracy(Z, False) == pytest.approx(1 - err.sum() / (2 * 10), abs=1e-6)
        assert lib.vekClassifAccuracy(Z) == pytest.approx(1 - max(fn_rate.mean(), fp_rate.mean()), abs=1e-6)
        w = (1.0 - n_c / N).astype(f32)
        hits = np.bincount(t[t == p], minlength=11)[1:]
        assert lib.vekSkewedTruePositives(Z) == pytest.approx((hits / n_c * w).sum() / w.sum(), abs=1e-6)
        tp = lib.vekTruePositivesByClass(Z)
        got = np.ctypeslib.as_array(tp.contents.val, shape=(11,)).copy()
        lib.vekDestroyFloatArray(ctypes.byref(tp))
        assert got[0] == 0 and np.allclose(got[1:], np.diag(cm) / n_c, atol=1e-6)
    finally:
        destroy_dataset(lib, Z)


def test_opf_accuracy_prints_and_the_three_quarters_example(lib, capfd):
    X = np.zeros((40, 1), np.float32)
    truelabel = np.array([1] * 10 + [2] * 30)
    label = truelabel.copy()
    label[:5] = 2
    Z = scored(lib, X, truelabel, label, 2, ntrain=0)
    try:
        printed(capfd)
        assert lib.vekOPFAccuracy(Z, True) == pytest.approx(0.75)
        assert printed(capfd) == "Class 1 acc: 0.750000\nClass 2 acc: 0.750000\n"
        assert lib.vekClassifAccuracy(Z) == pytest.approx(0.75)
    finally:
        destroy_dataset(lib, Z)


def test_two_class_scores_equal_scikit_learn(lib, digits, capfd):
    X, y, pred = digits
    t, p = np.where(y < 5, 1, 2), np.where(pred < 5, 1, 2)
    Z = scored(lib, X, t, p, 2)
    tt, pt = t[1000:], p[1000:]
    try:
        for pos in (1, 2):
            printed(capfd)
            f = lib.vekFscore(Z, pos)
            assert f == pytest.approx(f1_score(tt, pt, pos_label=pos), abs=1e-6)
            other = 3 - pos
            TP = int(((tt == pos) & (pt == pos)).sum())
            FN = int(((tt == pos) & (pt != pos)).sum())
            FP = int(((tt == other) & (pt != other)).sum())
            rec, prec = f32(TP) / f32(FN + TP), f32(TP) / f32(FP + TP)
            lines = [f"- TP: {TP:f}", f"- FN: {FN:f}", f"- FP: {FP:f}"]
            for c in (1, 2):
                h, n = int(((tt == c) & (pt == c)).sum()), int((tt == c).sum())
                lines.append(f"cl {c} = {float(f32(h) / f32(n)):f} ({h}/{n})")
            lines.append(f"rec: {float(rec):.2f}, prec: {float(prec):.2f}")
            assert printed(capfd) == "\n".join(lines) + "\n"
        cm = lib.vekMeasureErrorClassification(Z)  # over every sample, whatever its status
        assert (cm.tp, cm.fn, cm.tn, cm.fp) == (int(((t == 1) & (p == 1)).sum()), int(((t == 1) & (p == 2)).sum()),
                                                int(((t == 2) & (p == 2)).sum()), int(((t == 2) & (p == 1)).sum()))
        assert printed(capfd) == f"TP: {cm.tp}/{cm.tp + cm.fn}, FN: {cm.fn}/{cm.tp + cm.fn}" \
                                 f"TN: {cm.tn}/{cm.tn + cm.fp}, FP: {cm.fp}/{cm.tn + cm.fp}"
        assert lib.vekMeasureMCC(cm) == pytest.approx(matthews_corrcoef(t, p), abs=1e-6)
    finally:
        destroy_dataset(lib, Z)


def test_module_kappa(digits, tmp_path, monkeypatch):
    X, y, pred = digits
    monkeypatch.chdir(tmp_path)
    Z = pyvek.CreateDataSet(len(y), 1)
    z = DataSet.from_address(int(Z.this))
    for i in range(len(y)):
        z.sample[i].truelabel, z.sample[i].label = int(y[i]) + 1, int(pred[i]) + 1
        z.sample[i].status = 2 if i >= 1000 else 4
    Z.nclasses = 10
    assert pyvek.CohenKappaScore(Z) == pytest.approx(cohen_kappa_score(y[1000:], pred[1000:]), abs=1e-5)
    assert np.load(tmp_path / "confusion.csv").sum() == len(y) - 1000


def test_module_kappa_refuses_labels_outside_the_classes(tmp_path):
    from conftest import run_python

    proc = run_python(f"""
        import os, pyvek
        os.chdir({str(tmp_path)!r})
        Z = pyvek.CreateDataSet(2, 1)
        pyvek.SetStatus(Z, pyvek.VEK_TEST)
        Z.nclasses = 2
        pyvek.CohenKappaScore(Z)
    """)
    assert proc.returncode == 255
    assert "Error in vekCohenKappaScore: \nTrue label 0 of sample 0 is outside 1..2 (nclasses)" in proc.stderr
